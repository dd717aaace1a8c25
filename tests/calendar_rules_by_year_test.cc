// Windows' per-year zone rules: the same offsets as their POSIX string, past years with
// their own rules, the years after the last distinct one, and standard offsets that change.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "calendar/rules.h"
#include "calendar/zone.h"
#include "tests/calendar_support.h"

namespace quorvin {
namespace {

// The offsets a zone holds from 1970 to `until`, as (start, UTC offset).
std::vector<std::pair<std::int64_t, std::int32_t>> changes(Zone& zone, std::int64_t until) {
  std::vector<std::pair<std::int64_t, std::int32_t>> out;
  std::set<std::int64_t> seen;
  for (std::int64_t t = 0; t < until;) {
    std::int64_t end = 0;
    const Period& period = zone.period_at(t, end);
    if (period.start > 0 && seen.insert(period.start).second) {
      out.emplace_back(period.start, period.utc_offset);
    }
    t = end;
  }
  return out;
}

TEST(WindowsZoneRules, TheSameRulesAsTheirPosixString) {
  WindowsZoneYear sydney;
  sydney.bias = -600;
  sydney.daylight_bias = -60;
  sydney.daylight_date = on_week(10, 1, 2);
  sydney.standard_date = on_week(4, 1, 3);
  const std::pair<WindowsZoneYear, const char*> cases[] = {
      {eastern(3, 2, 11, 1), "EST5EDT,M3.2.0,M11.1.0"},
      {sydney, kSydney},
  };
  for (const auto& [rules, text] : cases) {
    WindowsYears windows;
    windows.years[1601] = rules;
    Zone from_windows(windows.description());
    Zone from_posix = rule_zone(text);
    std::mt19937_64 random(5);
    std::uniform_int_distribution<std::int64_t> instant(0, 4102444800);  // to 2100
    for (int i = 0; i < 5000; ++i) {
      const std::int64_t t = instant(random);
      std::tm a = {}, b = {};
      ASSERT_TRUE(from_windows.local_time(t, a));
      ASSERT_TRUE(from_posix.local_time(t, b));
      ASSERT_EQ(a.tm_hour, b.tm_hour) << text << " " << t;
      ASSERT_EQ(a.tm_isdst, b.tm_isdst) << text << " " << t;
      std::tm reading = a;
      reading.tm_min += 17;
      std::tm copy = reading;
      ASSERT_EQ(from_posix.instant_of(copy), from_windows.instant_of(reading)) << text << " " << t;
    }
    // The same changes from 1970 on; Windows is asked once for each year up to the last
    // distinct one.
    windows.asked = 0;
    Zone fresh(windows.description());
    const auto from_a = changes(fresh, 4102444800);
    EXPECT_EQ(changes(from_posix, 4102444800), from_a) << text;
    EXPECT_EQ(2u * (2100 - 1970), from_a.size()) << text;
    EXPECT_LE(windows.asked, 2100 - 1969 + 3) << text;
  }
}

TEST(WindowsZoneRules, TheYearsAfterTheLastDistinctOneHaveItsRules) {
  WindowsYears windows;
  windows.years[2007] = eastern(3, 2, 11, 1);
  windows.years[2030] = eastern(4, 1, 10, 5);  // not asked for: past the last distinct year
  Zone zone(windows.description(2025));
  std::tm local = {};
  // 2031-03-09 07:00 UTC: 3:00 EDT on the second Sunday of March, by 2025's rules.
  ASSERT_TRUE(zone.local_time(1930806000, local));
  EXPECT_EQ(3, local.tm_hour);
  EXPECT_EQ(1, local.tm_isdst);
  // 2031-10-28 12:00 UTC: still 8:00 EDT, after the last Sunday of October.
  ASSERT_TRUE(zone.local_time(1950955200, local));
  EXPECT_EQ(8, local.tm_hour);
  EXPECT_EQ(1, local.tm_isdst);
  EXPECT_EQ(2025, windows.latest);
}

TEST(WindowsZoneRules, PastYearsKeepTheirOwnRules) {
  WindowsYears windows;
  windows.years[1987] = eastern(4, 1, 10, 5);  // first Sunday of April to last of October
  windows.years[2007] = eastern(3, 2, 11, 1);
  Zone zone(windows.description());
  struct Case {
    std::int64_t at;
    int hour, isdst;
  };
  const Case cases[] = {
      {1143961199, 1, 0},  // 2006-04-02 01:59:59 EST
      {1143961200, 3, 1},  // 2006-04-02 03:00:00 EDT
      {1162101599, 1, 1},  // 2006-10-29 01:59:59 EDT
      {1162101600, 1, 0},  // 2006-10-29 01:00:00 EST
      {1173596399, 1, 0},  // 2007-03-11 01:59:59 EST
      {1173596400, 3, 1},  // 2007-03-11 03:00:00 EDT
  };
  for (const Case& c : cases) {
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(c.at, local));
    EXPECT_EQ(c.hour, local.tm_hour) << c.at;
    EXPECT_EQ(c.isdst, local.tm_isdst) << c.at;
  }
  // Before the first year Windows knows: UTC.
  std::tm local = {};
  ASSERT_TRUE(zone.local_time(0, local));
  EXPECT_EQ(0, local.tm_hour);
  EXPECT_EQ(0, local.tm_isdst);
}

TEST(WindowsZoneRules, AStandardOffsetThatChangesWithTheYear) {
  WindowsYears windows;
  half_hour_later(windows);
  Zone zone(windows.description());
  const auto found = changes(zone, 4102444800);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(kTurn, found[0].first);
  EXPECT_EQ(32400, found[0].second);
  std::int64_t end = 0;
  EXPECT_EQ(30600, zone.period_at(kTurn - 1, end).utc_offset);
  // A skipped reading between two standard offsets moves as the C library's first
  // conversion moves it: taken as UTC, 0:15 falls after the skip, so it moves back, to 23:45.
  for (const Pick pick : {Pick{}, Pick{Pick::kOffset, 32400}, Pick{Pick::kFirstAfter, kTurn}}) {
    std::tm reading = fields(2018, 1, 1, 0, 15);
    EXPECT_EQ(kTurn - 900, zone.instant_of(reading, pick)) << pick.kind;
    EXPECT_EQ(2017 - 1900, reading.tm_year);
    EXPECT_EQ(23, reading.tm_hour);
    EXPECT_EQ(45, reading.tm_min);
  }
}

TEST(WindowsZoneRules, DatesAndTheLastMillisecond) {
  // Daylight saving all of 2011: from 1 January at 0:00 to 31 December at 23:59:59.999.
  WindowsZoneYear all_year;
  all_year.bias = 180;
  all_year.daylight_bias = -60;
  all_year.daylight_date = {2011, 1, 0, 1, 0, 0, 0, 0};
  all_year.standard_date = {2011, 12, 0, 31, 23, 59, 59, 999};
  WindowsZoneYear plain;
  plain.bias = 180;
  WindowsYears windows;
  windows.years[1601] = plain;
  windows.years[2011] = all_year;
  windows.years[2012] = plain;
  Zone zone(windows.description());
  const auto found = changes(zone, 4102444800);
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ(1293850800, found[0].first);  // 2011-01-01 00:00 at -3:00
  EXPECT_EQ(-7200, found[0].second);
  EXPECT_EQ(1325383200, found[1].first);  // 2012-01-01 00:00 at -2:00 is 23:00 at -3:00
  EXPECT_EQ(-10800, found[1].second);
  YearRules rules;
  EXPECT_TRUE(rules_from_windows(all_year, rules));
  WindowsZoneYear nonsense = all_year;
  nonsense.daylight_date = on_week(3, 6, 2);
  EXPECT_FALSE(rules_from_windows(nonsense, rules));
  nonsense = all_year;
  nonsense.bias = 27 * 60;
  EXPECT_FALSE(rules_from_windows(nonsense, rules));
}

}  // namespace
}  // namespace quorvin
