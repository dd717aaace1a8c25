// Stepping many intervals at once: between the zone's offset changes the wall clock
// advances by plain arithmetic, so only the steps that land near a change need the
// conversion. Gives exactly what one conversion per step gives.
#pragma once

#include <ctime>

#include "platform/civil_days.h"
#include "platform/platform.h"
#include "schedule/interval_table.h"

namespace quorvin {

enum class CatchUp {
  kDone,       // next_run lies after now; schedule_time holds its fields
  kFailed,     // a step cannot be represented
  kCannotTell  // nothing changed; step one at a time instead
};

// From `schedule_time`, normalised, whose conversion is `next_run` (not -1). A zone with
// a change before 1800 or from 10000 on, or an offset beyond 26 hours either way, is not
// one any calendar uses: kCannotTell. A `now` past the year 9999, which no step can pass,
// gives kFailed.
CatchUp catch_up(Platform& os, const ZoneTable& zone, std::tm& schedule_time,
                 const IntervalRow& row, int count, std::time_t& next_run, std::time_t now);

// Converts the fields of one step from `before` (converted: `before_time`). A reading the
// clock jumps over may convert to a time that is not later than the one before, which
// would step forever; then the step is taken on the real clock instead: `before_time`
// plus the wall-clock length of the step. `raw` gets the conversion's own result.
std::time_t convert_step(Platform& os, const std::tm& before, std::time_t before_time,
                         std::tm& stepped, std::time_t& raw);

// Seconds of a wall-clock reading counted as if it were UTC; fields may be out of range.
std::int64_t wall_seconds(const std::tm& fields);

}  // namespace quorvin
