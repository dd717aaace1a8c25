// The check that the catch-up gives what one step at a time gives, shared by the tests of
// the calendar's own zones and of the installed ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "calendar/catch_up.h"
#include "calendar/zone.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"

namespace quorvin {

// The fields, all of them, as text for a comparison that names what differs.
inline std::string text_of(const std::tm& t) {
  return std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
         std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + ":" +
         std::to_string(t.tm_min) + ":" + std::to_string(t.tm_sec) + " wday " +
         std::to_string(t.tm_wday) + " yday " + std::to_string(t.tm_yday) + " dst " +
         std::to_string(t.tm_isdst);
}

// Where a catch-up starts: at the instant of the reading truncated to the interval (a
// recorded time), or at the moment itself with the reading truncated (a run without a
// record, which steps from its own time).
enum class CatchUpStart { kTruncatedReading, kTheMomentItself };

// The catch-up gives what one step at a time gives, from `start` to past `now`; each on a
// zone of its own, so that neither leans on what the other made the zone work out.
inline void expect_same_catch_up(const Zone& zone, const IntervalRow& row, int count,
                                 std::int64_t start, std::int64_t now,
                                 CatchUpStart from = CatchUpStart::kTruncatedReading) {
  const IntervalStep step(row, count);
  Zone one_by_one = zone, quick = zone;
  std::tm origin = {};
  ASSERT_TRUE(one_by_one.local_time(start, origin));
  truncate_to_interval(origin, row);
  std::int64_t first = start;
  if (from == CatchUpStart::kTruncatedReading) {
    std::tm probe = origin;
    first = one_by_one.instant_of(probe);
    ASSERT_NE(-1, first);
  }
  std::tm by_steps = origin;
  std::int64_t next_by_steps = first;
  bool stepped = true;
  while (stepped && next_by_steps <= now) {
    stepped = step_once(one_by_one, step, by_steps, next_by_steps);
  }
  std::tm fast = origin;
  std::int64_t next_fast = first;
  const bool caught_up = catch_up(quick, step, fast, next_fast, now);
  const std::string where = std::string(row.name) + " x" + std::to_string(count) + " from " +
                            std::to_string(start) + " to " + std::to_string(now);
  ASSERT_EQ(stepped, caught_up) << where;
  if (!stepped) return;
  ASSERT_GT(next_fast, now) << where;
  ASSERT_EQ(next_by_steps, next_fast) << where;
  ASSERT_EQ(text_of(by_steps), text_of(fast)) << where;
}

}  // namespace quorvin
