// The interval words and the resolution of a @do_interval argument.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/session.h"
#include "base/settings.h"

namespace quorvin {

struct IntervalRow {
  const char* name;
  std::int16_t min_prefix;  // leading characters that must agree
  // Truncation: which fields are cleared to the start of the unit.
  std::int16_t clear_minute, clear_hour, first_day, first_month;
  // Amounts added per unit of count.
  std::int16_t add_minutes, add_hours, add_days, add_months, add_years;
  std::int16_t weekday_target;  // 0 for none, else 1 (Sunday) to 7 (Saturday)
};

inline constexpr IntervalRow interval_table[] = {
    {"Sunday", 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1},   {"Monday", 4, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2},
    {"Tuesday", 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 3},  {"Wednesday", 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 4},
    {"Thursday", 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 5}, {"Friday", 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 6},
    {"Saturday", 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 7}, {"day", 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0},
    {"min", 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},      {"hour", 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0},
    {"week", 3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1},     {"month", 4, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0},
    {"year", 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0},
};

inline constexpr int kIntervalRows = sizeof interval_table / sizeof interval_table[0];

// The month names of the date display, shown by their first three letters.
inline constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};

struct Interval {
  std::string_view text;  // the argument without "@", or "1d"
  std::int16_t count = 1;
  int row_index = 7;
};

inline constexpr std::int16_t kMaxCount = 32767;

// Why an interval text resolves to no interval.
enum class IntervalProblem { kNone, kBadCount, kUnknownWord };

// Resolves an interval text (the argument without "@") into `interval`, quietly.
IntervalProblem read_interval(std::string_view text, Interval& interval);

// Resolves `do_interval` (or none) into `interval`. Ends the run with 1 for an unknown
// word and 255 for a count outside 1 to 32767.
Outcome resolve_interval(Session& session, const char* do_interval, Interval& interval);

// The row index whose name the unit matches, or -1.
int match_interval_unit(std::string_view unit);

}  // namespace quorvin
