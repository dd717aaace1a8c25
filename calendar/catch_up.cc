#include "calendar/catch_up.h"

#include <algorithm>

#include "calendar/civil.h"

namespace quorvin {
namespace {

// No step gets past a clock this late: its local year is past 9999 in every zone.
constexpr std::int64_t kPastLastYear = 253402300800 + 2 * 86400;  // 10000-01-03 00:00 UTC
constexpr int kLastYearField = 9999 - 1900;

// Moves `instant` by as many steps of `length` as stay in its period and are needed to
// pass `now`; false when none can be taken that way.
bool skip_in_period(Zone& zone, std::int64_t length, std::tm& fields, std::int64_t& instant,
                    std::int64_t now) {
  std::int64_t end = 0;
  const Period& period = zone.period_at(instant, end);
  // Every instant after `instant` to before `end` reads as itself plus the period's offset,
  // and is the first instant of that reading after the one before it. `instant` itself may
  // not: an inserted second at the start of a period reads as second 60, a second ahead of
  // that sum, and the steps from it carry that second on.
  if (wall_seconds(fields) != instant + period.wall_offset) return false;
  const std::int64_t room = (end - 1 - instant) / length;
  const std::int64_t needed = (now - instant) / length + 1;
  const std::int64_t steps = std::min(room, needed);
  if (steps < 1) return false;
  const std::int64_t reached = instant + steps * length;
  std::tm result = fields;
  if (!wall_fields(reached + period.wall_offset, result)) return false;
  fields = result;
  instant = reached;
  return true;
}

// The instant `fields` read as: `instant` where they are its reading, as they are from a
// run's first step on; else (a time truncated to its interval) their own instant, on the
// offset in force at `instant` where the clock shows them twice.
std::int64_t instant_of_fields(Zone& zone, const std::tm& fields, std::int64_t instant) {
  std::tm reading;
  if (zone.local_time(instant, reading) && wall_seconds(reading) == wall_seconds(fields)) {
    return instant;
  }
  std::int64_t end = 0;
  std::tm copy = fields;
  const std::int64_t own =
      zone.instant_of(copy, {Pick::kOffset, zone.period_at(instant, end).utc_offset});
  return own == -1 ? instant : own;
}

}  // namespace

bool step_once(Zone& zone, const WallStep& step, std::tm& fields, std::int64_t& instant) {
  std::tm stepped = fields;
  if (!step.step(stepped)) return false;
  const std::int64_t length = wall_seconds(stepped) - wall_seconds(fields);
  const std::int64_t converted = zone.instant_of(stepped, {Pick::kFirstAfter, instant});
  if (converted == -1) return false;
  if (converted > instant) {
    fields = stepped;
    instant = converted;
    return true;
  }
  if (length <= 0) return false;
  const std::int64_t later = instant_of_fields(zone, fields, instant) + length;
  std::tm reading;
  if (!zone.local_time(later, reading) || reading.tm_year > kLastYearField) return false;
  fields = reading;
  instant = later;
  return true;
}

bool catch_up(Zone& zone, const WallStep& step, std::tm& fields, std::int64_t& instant,
              std::int64_t now) {
  if (now >= kPastLastYear) return false;
  // The fields need not be the reading of `instant` (a time truncated to its interval is
  // not); from the first step on, they are.
  if (instant <= now && !step_once(zone, step, fields, instant)) return false;
  while (instant <= now) {
    const std::int64_t length = step.fixed_length(fields);
    if (length > 0 && skip_in_period(zone, length, fields, instant, now)) {
      if (fields.tm_year > kLastYearField) return false;
      continue;
    }
    if (!step_once(zone, step, fields, instant)) return false;
  }
  return true;
}

}  // namespace quorvin
