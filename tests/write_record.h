// A record written to a control file as a run writes it, with the run's message when it
// could not be.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "control/control_file.h"
#include "control/file_store.h"
#include "schedule/schedule.h"

namespace quorvin {

inline Outcome write_record(Session& session, const std::string& name,
                            std::string_view interval_text, const std::string& action_text,
                            const std::tm& schedule_time, std::time_t next_run) {
  const StoreResult written = replace_file(
      session.os.files, session.os.locks, name,
      control_file_record(interval_text, action_text, time_line(session, schedule_time, next_run)));
  if (written.status != StoreResult::kWritten) {
    return report_store_failure(session.os.console, name, written);
  }
  if (!written.warning.empty()) session.os.console.write_err(written.warning);
  return std::nullopt;
}

}  // namespace quorvin
