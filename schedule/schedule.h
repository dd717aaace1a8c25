// Arithmetic on the one local schedule_time of a run: truncate, apply a first time, step.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/session.h"
#include "calendar/catch_up.h"
#include "schedule/interval_table.h"

namespace quorvin {

// Lines the time up with the start of the interval's unit: seconds always, then the
// fields the row clears.
void truncate_to_interval(std::tm& schedule_time, const IntervalRow& row);

// Reads "#hr:min/day/month/year" into the fields, each number optional from the right;
// the reading stops at the first element that does not fit and the fields it did not
// reach keep their values. After all five numbers, " -0500" (a blank and a UTC offset)
// says which of two readings of a repeated hour is meant; without it, the later one.
// Applies the two-digit year rule and converts: gives the normalised time, or -1. Serves
// both the #first_time argument and the control file.
std::time_t apply_first_time(Session& session, std::tm& schedule_time, std::string_view text);

// The "#hr:min;day/month/year" line that stores a next run time, with the UTC offset
// after it when the clock shows that reading twice.
std::string time_line(Session& session, const std::tm& schedule_time, std::time_t next_run);

// One interval forward on the fields, without the conversion; false when a field would
// leave the range of an int.
bool step_fields(std::tm& time, const IntervalRow& row, int count);

// An interval as the calendar steps it.
class IntervalStep : public WallStep {
 public:
  IntervalStep(const IntervalRow& row, int count) : row_(row), count_(count) {}
  bool step(std::tm& fields) const override { return step_fields(fields, row_, count_); }
  std::int64_t fixed_length(const std::tm& fields) const override;

 private:
  const IntervalRow& row_;
  int count_;
};

// Steps the time by whole intervals until next_run lies after now. Ends the run with 255
// when a step cannot be represented.
Outcome advance_past(Session& session, std::tm& schedule_time, const IntervalRow& row, int count,
                     std::time_t& next_run, std::time_t now);

// The same, one conversion per interval: the reference the fast stepping must agree with.
Outcome advance_past_by_steps(Session& session, std::tm& schedule_time, const IntervalRow& row,
                              int count, std::time_t& next_run, std::time_t now);

// "Tue Jul 02 14:37:25 2026\n".
std::string trace_text(const std::tm& time);

// "14:37 on Tue 2 Jul 2026".
std::string date_display(const std::tm& time);

// Writes "Data file data is ..." when tracing.
void trace_data_file_time(Session& session, std::time_t next_run, const std::tm& time);

}  // namespace quorvin
