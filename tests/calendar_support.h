// What the tests of the calendar over given rules share: zones of rule strings, the fields of
// a reading, the 2024 changes of two zones, and Windows zones given year by year.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>

#include "calendar/rules.h"
#include "calendar/zone.h"
#include "tests/fake_platform.h"

namespace quorvin {

inline YearRules posix(const char* text) {
  YearRules rules;
  EXPECT_TRUE(parse_posix_rule(text, rules)) << text;
  return rules;
}

// The zone of a rule string that must be one (Zone::from_rule falls back to UTC).
inline Zone rule_zone(const char* text) {
  posix(text);
  return Zone::from_rule(text);
}

inline std::tm fields(int year, int month, int day, int hour, int minute) {
  return wall_clock(year, month, day, hour, minute);
}

// Central Europe, 2024: 2:00 becomes 3:00 on 31 March (1:00 UTC); 3:00 becomes 2:00 on
// 27 October (1:00 UTC). Sydney, 2024: 2:00 becomes 3:00 on 6 October; 3:00 becomes 2:00
// on 7 April.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
inline constexpr std::int64_t kMarch31 = 1711843200;  // 0:00 UTC

// A Windows zone as GetTimeZoneInformationForYear gives it, year by year.
struct WindowsYears {
  std::map<int, WindowsZoneYear> years;  // from each key on, until the next
  int asked = 0;
  int latest = 0;  // the latest year asked for
  ZoneDescription description(int last_distinct_year = 2100) {
    ZoneDescription zone;
    zone.name = "Windows";
    zone.windows = [this](int year, WindowsZoneYear& rules) {
      ++asked;
      latest = std::max(latest, year);
      auto at = years.upper_bound(year);
      if (at == years.begin()) return false;
      rules = std::prev(at)->second;
      return true;
    };
    zone.last_distinct_year = last_distinct_year;
    return zone;
  }
};

inline WindowsSystemTime on_week(int month, int week, int hour) {
  WindowsSystemTime at;
  at.month = static_cast<std::uint16_t>(month);
  at.day = static_cast<std::uint16_t>(week);
  at.hour = static_cast<std::uint16_t>(hour);
  return at;  // a Sunday
}

inline WindowsZoneYear eastern(int daylight_month, int daylight_week, int standard_month,
                               int standard_week) {
  WindowsZoneYear zone;
  zone.bias = 300;
  zone.daylight_bias = -60;
  zone.daylight_date = on_week(daylight_month, daylight_week, 2);
  zone.standard_date = on_week(standard_month, standard_week, 2);
  return zone;
}

// +8:30 until 2017, +9:00 from 2018: at the turn of the local year the clock skips from
// 0:00 to 0:30, both standard time.
inline void half_hour_later(WindowsYears& windows) {
  WindowsZoneYear before, after;
  before.bias = -510;
  after.bias = -540;
  windows.years[1601] = before;
  windows.years[2018] = after;
}
inline constexpr std::int64_t kTurn = 1514734200;  // 2017-12-31 15:30 UTC

}  // namespace quorvin
