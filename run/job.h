// What a run shares between its decision and its action: the job the command line asks
// for, where its schedule stands, and the record it stores.
#pragma once

#include <ctime>
#include <string>

#include "cli/command_line.h"
#include "control/record_zone.h"
#include "control/run_result.h"
#include "schedule/interval_table.h"

namespace quorvin {

// What the command line asks of this run.
struct Job {
  RunSettings settings;
  std::string action_text;
  Interval interval;
  std::string control_file_name;
  bool reset = false;     // the control file's time is not used
  bool silent = false;    // no informational lines
  std::string zone_rule;  // a shared record's: the zone its schedule follows; else empty
  const IntervalRow& row() const { return interval_table[interval.row_index]; }
};

// Where the schedule stands: the one local schedule_time and the time it converts to.
struct Schedule {
  std::tm schedule_time = {};
  std::time_t next_run = 0;
};

// The record a run stores: its three lines, the result of its run when it has an action,
// and the zone a shared record follows.
inline std::string record_of(const Job& job, const std::string& lines, const RunResult& result) {
  return (job.action_text.empty() ? lines : lines + result_line(result)) +
         record_zone_line(job.zone_rule);
}

}  // namespace quorvin
