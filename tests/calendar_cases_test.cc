// The calendar over given rules, on any platform: the reading of POSIX rule strings,
// Windows' per-year rules, readings the clock skips or shows twice, the normalisation of
// fields and the ends of the range, and the catch-up against one step at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "calendar/catch_up.h"
#include "calendar/http_date.h"
#include "calendar/rules.h"
#include "calendar/zone.h"
#include "calendar/zone_file.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"
#include "tests/catch_up_check.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

YearRules posix(const char* text) {
  YearRules rules;
  EXPECT_TRUE(parse_posix_rule(text, rules)) << text;
  return rules;
}

// The zone of a rule string that must be one (Zone::from_rule falls back to UTC).
Zone rule_zone(const char* text) {
  posix(text);
  return Zone::from_rule(text);
}

bool same_rules(const YearRules& a, const YearRules& b) {
  auto same_day = [](const ChangeDay& x, const ChangeDay& y) {
    return x.kind == y.kind && x.month == y.month && x.week == y.week && x.weekday == y.weekday &&
           x.day == y.day && x.time == y.time;
  };
  return a.standard_offset == b.standard_offset && a.daylight_offset == b.daylight_offset &&
         a.has_daylight == b.has_daylight &&
         (!a.has_daylight || (same_day(a.daylight_start, b.daylight_start) &&
                              same_day(a.daylight_end, b.daylight_end)));
}

TEST(PosixRule, OffsetsAndDates) {
  struct Case {
    const char* text;
    std::int32_t standard, daylight;
    bool has_daylight;
  };
  const Case cases[] = {
      {"UTC0", 0, 0, false},
      {"EST5", -5 * 3600, -5 * 3600, false},
      {"<+0330>-3:30", 12600, 12600, false},
      {"<+0545>-5:45", 20700, 20700, false},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", -3 * 3600, -2 * 3600, true},
      {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600, -4 * 3600, true},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200, true},
      {"LLL-0:20:30MMM-1:20:30,M3.5.0,M10.5.0/3", 1230, 4830, true},
      {"XXX+25:99:99", -(24 * 3600 + 59 * 60 + 59), -(24 * 3600 + 59 * 60 + 59), false},
  };
  for (const Case& c : cases) {
    YearRules rules = posix(c.text);
    EXPECT_EQ(c.standard, rules.standard_offset) << c.text;
    EXPECT_EQ(c.daylight, rules.daylight_offset) << c.text;
    EXPECT_EQ(c.has_daylight, rules.has_daylight) << c.text;
  }
  const YearRules rules = posix("AAA3BBB,J60/1,M10.5.6/-25:30:15");
  EXPECT_EQ(ChangeDay::kJulian, rules.daylight_start.kind);
  EXPECT_EQ(60, rules.daylight_start.day);
  EXPECT_EQ(3600, rules.daylight_start.time);
  EXPECT_EQ(ChangeDay::kWeekOfMonth, rules.daylight_end.kind);
  EXPECT_EQ(10, rules.daylight_end.month);
  EXPECT_EQ(5, rules.daylight_end.week);
  EXPECT_EQ(6, rules.daylight_end.weekday);
  EXPECT_EQ(-(25 * 3600 + 30 * 60 + 15), rules.daylight_end.time);
  const YearRules by_day = posix("AAA3BBB,0,365/25");
  EXPECT_EQ(ChangeDay::kDayOfYear, by_day.daylight_start.kind);
  EXPECT_EQ(0, by_day.daylight_start.day);
  EXPECT_EQ(365, by_day.daylight_end.day);
  EXPECT_EQ(25 * 3600, by_day.daylight_end.time);
}

TEST(PosixRule, MissingDatesAndTimesTakeTheDefaults) {
  const YearRules full = posix("EST5EDT4,M3.2.0/2,M11.1.0/2:00:00");
  for (const char* text : {"EST5EDT", "EST5EDT,", "EST5EDT,M3.2.0", "EST5EDT4,M3.2.0/2,M11.1.0"}) {
    EXPECT_TRUE(same_rules(full, posix(text))) << text;
  }
}

TEST(PosixRule, NotRuleStrings) {
  for (const char* text :
       {"", "Europe/Paris", ":Europe/Paris", "ES5", "EST", "<AB>5", "<ABC5",
        "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0",
        "EST5EDT,J0,J300", "EST5EDT,366,5", "EST5EDT,M3.2.0,M11.1.0x", "EST5EDT,M3.2.0/,M11.1.0",
        "EST5:", "EST5EDT+,M3.2.0,M11.1.0"}) {
    YearRules rules;
    EXPECT_FALSE(parse_posix_rule(text, rules)) << text;
  }
}

TEST(PosixRule, ANonRuleStringMakesAUtcZone) {
  for (const char* text : {"", "Europe/Paris", "EST5EDT,M13.1.0,M11.1.0"}) {
    Zone zone = Zone::from_rule(text);
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(1719930000, local)) << text;  // 2024-07-02 14:20 UTC
    EXPECT_EQ(14, local.tm_hour) << text;
    EXPECT_EQ(20, local.tm_min) << text;
    EXPECT_EQ(0, local.tm_isdst) << text;
    std::tm reading = wall_clock(2024, 7, 2, 14, 20);
    EXPECT_EQ(1719930000, zone.instant_of(reading)) << text;
  }
}

// A version-1 zone file of one type, `offset` seconds east of UTC, and no changes.
std::string fixed_zone_file(std::int32_t offset) {
  std::string bytes = std::string("TZif") + std::string(16, '\0');
  auto put = [&bytes](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
  };
  for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) put(count);  // one type, 4 name bytes
  put(static_cast<std::uint32_t>(offset));
  bytes += std::string("\0\0ABC\0", 6);
  return bytes;
}

TEST(ZoneDescriptions, TheFileThenTheNameAsARuleThenUtc) {
  struct Case {
    const char* why;
    std::optional<std::string> file;
    const char* name;
    int hour, minute;  // at 12:00 UTC
  };
  const Case cases[] = {
      {"a file is read", fixed_zone_file(19800), "EST5", 17, 30},
      {"a file that is none gives way to the name", std::string("TZif2 damaged"), "EST5", 7, 0},
      {"no file: the name", std::nullopt, "<+0545>-5:45", 17, 45},
      {"neither: UTC", std::string("not a zone file"), "Asia/Kolkata", 12, 0},
  };
  for (const Case& c : cases) {
    ZoneDescription description;
    description.name = c.name;
    description.file = c.file;
    Zone zone(description);
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(1719921600, local)) << c.why;  // 2024-07-02 12:00 UTC
    EXPECT_EQ(c.hour, local.tm_hour) << c.why;
    EXPECT_EQ(c.minute, local.tm_min) << c.why;
    std::tm reading = local;
    EXPECT_EQ(1719921600, zone.instant_of(reading)) << c.why;
  }
}

// A version-2 zone file of one type, `offset` seconds east of UTC, changing to it at each
// of `changes`, with `rule` as its footer.
std::string zone_file_bytes(const std::vector<std::int64_t>& changes, std::int32_t offset,
                            const char* rule) {
  std::string bytes;
  auto put = [&bytes](std::uint64_t value, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
      bytes += static_cast<char>(value >> shift);
    }
  };
  auto header = [&](std::uint32_t times) {
    bytes += std::string("TZif2") + std::string(15, '\0');
    for (std::uint32_t count : {0u, 0u, 0u, times, 1u, 4u}) put(count, 4);
  };
  auto type = [&] {
    put(static_cast<std::uint32_t>(offset), 4);
    bytes += std::string("\0\0ABC\0", 6);
  };
  header(0);  // the 32-bit data, for readers of version 1 only
  type();
  header(static_cast<std::uint32_t>(changes.size()));
  for (std::int64_t at : changes) put(static_cast<std::uint64_t>(at), 8);
  bytes += std::string(changes.size(), '\0');
  type();
  return bytes + "\n" + rule + "\n";
}

// The rule string of a zone is read back to the same changes, in the year it was made for.
TEST(ZoneRules, TheRuleTextOfRulesReadsBackToTheSameOffsets) {
  WindowsZoneYear dated;  // one year's dates, as Windows gives them for some zones
  dated.bias = -120;
  dated.daylight_bias = -60;
  dated.daylight_date = {2024, 3, 0, 29, 2, 0, 0, 0};
  dated.standard_date = {2024, 10, 0, 27, 23, 59, 59, 999};
  YearRules from_windows;
  ASSERT_TRUE(rules_from_windows(dated, from_windows));
  struct Case {
    const char* why;
    YearRules rules;
  };
  const Case cases[] = {
      {"fixed, west", posix("EST5")},
      {"fixed, half an hour east", posix("<+0530>-5:30")},
      {"week-of-month dates", posix("CET-1CEST,M3.5.0,M10.5.0/3")},
      {"a change before midnight, seconds in the offset",
       posix("<-03>3:00:30<-02>,M3.5.0/-2,J300/25")},
      {"a day of the year", posix("XXX-10YYY,0/0,365")},
      {"dates of one year", from_windows},
  };
  for (const Case& c : cases) {
    const std::string text = posix_rule_text(c.rules, 2024);
    SCOPED_TRACE(std::string(c.why) + ": " + text);
    Zone written = Zone::from_rule(text);
    RuleYears expected(c.rules);
    for (std::int64_t t = 1704067200; t < 1735689600; t += 1800) {  // 2024, each half hour
      bool daylight = false;
      std::int64_t end = 0;
      ASSERT_EQ(expected.offset_at(t, daylight), written.period_at(t, end).utc_offset) << t;
    }
  }
}

TEST(ZoneRules, TheRuleOfAZoneAsEachPlatformDescribesIt) {
  ZoneDescription file;
  file.name = "Somewhere/Else";
  file.file = zone_file_bytes({0}, 3600, "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ("CET-1CEST,M3.5.0,M10.5.0/3", zone_rule(file, 2024));
  file.file = zone_file_bytes({0}, 3600, "");
  EXPECT_EQ("", zone_rule(file, 2024)) << "a file without a rule tells none";
  ZoneDescription rule;
  rule.name = "EST5EDT,M3.2.0,M11.1.0";
  EXPECT_EQ("EST5EDT,M3.2.0,M11.1.0", zone_rule(rule, 2024));
  rule.name = "Nowhere/At_All";
  EXPECT_EQ("UTC0", zone_rule(rule, 2024)) << "a zone read as UTC is UTC";
  ZoneDescription windows;
  windows.windows = [](int, WindowsZoneYear& zone) {
    zone = WindowsZoneYear();
    zone.bias = 300;
    zone.daylight_bias = -60;
    zone.daylight_date = {0, 3, 0, 2, 2, 0, 0, 0};
    zone.standard_date = {0, 11, 0, 1, 2, 0, 0, 0};
    return true;
  };
  EXPECT_EQ("<-0500>5<-0400>4,M3.2.0/2,M11.1.0/2", zone_rule(windows, 2024));
}

// From a file's last change on, its footer's rule holds, however long ago that change
// was: zic itself writes one at -2^59 (a first conversion must not follow the rule
// through every year since).
TEST(ZoneFiles, TheFooterRuleHoldsFromTheLastChangeHoweverEarly) {
  for (const std::int64_t last : {std::int64_t{-62135596800}, -(std::int64_t{1} << 59)}) {
    const std::string bytes = zone_file_bytes({last}, -18000, "EST5EDT,M3.2.0,M11.1.0");
    ZoneFile file;
    ASSERT_TRUE(parse_zone_file(bytes, file)) << last;
    ZoneDescription description;
    description.file = bytes;
    Zone zone(description);
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(1719921600, local)) << last;  // 2024-07-02 12:00 UTC
    EXPECT_EQ(8, local.tm_hour) << last;
    EXPECT_EQ(1, local.tm_isdst) << last;
    std::tm reading = wall_clock(2024, 1, 2, 7, 0);
    EXPECT_EQ(1704196800, zone.instant_of(reading)) << last;  // 2024-01-02 12:00 UTC
  }
}

std::tm fields(int year, int month, int day, int hour, int minute) {
  return wall_clock(year, month, day, hour, minute);
}

std::tm seconds(std::tm reading, int second) {
  reading.tm_sec = second;
  return reading;
}

std::int64_t convert(Zone& zone, std::tm reading, Pick pick = {}) {
  return zone.instant_of(reading, pick);
}

// Central Europe, 2024: 2:00 becomes 3:00 on 31 March (1:00 UTC); 3:00 becomes 2:00 on
// 27 October (1:00 UTC). Sydney, 2024: 2:00 becomes 3:00 on 6 October; 3:00 becomes 2:00
// on 7 April.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
constexpr std::int64_t kMarch31 = 1711843200, kOctober27 = 1729987200;  // 0:00 UTC
constexpr std::int64_t kOctober6 = 1728172800, kApril7 = 1712448000;

TEST(ZoneReadings, SkippedAndRepeatedHoursFollowThePick) {
  struct Case {
    const char* zone;
    std::tm reading;
    Pick pick;
    std::int64_t expected;
    int hour, isdst;  // of the normalised fields
  };
  const Case cases[] = {
      // A skipped reading comes out an hour later, in summer time, whatever the pick.
      {kCentralEurope, fields(2024, 3, 31, 2, 30), {}, kMarch31 + 5400, 3, 1},
      {kCentralEurope, fields(2024, 3, 31, 2, 30), {Pick::kOffset, 3600}, kMarch31 + 5400, 3, 1},
      {kCentralEurope, fields(2024, 3, 31, 2, 30), {Pick::kFirstAfter, 0}, kMarch31 + 5400, 3, 1},
      {kSydney, fields(2024, 10, 6, 2, 30), {}, kOctober6 - 7 * 3600 - 1800, 3, 1},
      // A repeated reading: the later one, unless the pick names the other.
      {kCentralEurope, fields(2024, 10, 27, 2, 30), {}, kOctober27 + 5400, 2, 0},
      {kCentralEurope, fields(2024, 10, 27, 2, 30), {Pick::kOffset, 7200}, kOctober27 + 1800, 2, 1},
      {kCentralEurope, fields(2024, 10, 27, 2, 30), {Pick::kOffset, 3600}, kOctober27 + 5400, 2, 0},
      {kCentralEurope,
       fields(2024, 10, 27, 2, 30),
       {Pick::kOffset, -18000},
       kOctober27 + 5400,
       2,
       0},
      {kCentralEurope,
       fields(2024, 10, 27, 2, 30),
       {Pick::kFirstAfter, kOctober27},
       kOctober27 + 1800,
       2,
       1},
      {kCentralEurope,
       fields(2024, 10, 27, 2, 30),
       {Pick::kFirstAfter, kOctober27 + 1800},
       kOctober27 + 5400,
       2,
       0},
      {kCentralEurope,
       fields(2024, 10, 27, 2, 30),
       {Pick::kFirstAfter, kOctober27 + 5400},
       kOctober27 + 5400,
       2,
       0},
      {kSydney, fields(2024, 4, 7, 2, 30), {}, kApril7 - 7 * 3600 - 1800, 2, 0},
      {kSydney, fields(2024, 4, 7, 2, 30), {Pick::kOffset, 39600}, kApril7 - 8 * 3600 - 1800, 2, 1},
      {kSydney,
       fields(2024, 4, 7, 2, 30),
       {Pick::kFirstAfter, kApril7 - 9 * 3600},
       kApril7 - 8 * 3600 - 1800,
       2,
       1},
      // Second 60 is the next minute's first: the pick compares that instant.
      {kCentralEurope,
       seconds(fields(2024, 10, 27, 2, 29), 60),
       {Pick::kFirstAfter, kOctober27 + 1799},
       kOctober27 + 1800,
       2,
       1},
      {kCentralEurope,
       seconds(fields(2024, 10, 27, 2, 29), 60),
       {Pick::kFirstAfter, kOctober27 + 1800},
       kOctober27 + 5400,
       2,
       0},
      // A reading the clock shows once is that one, whatever the pick.
      {kCentralEurope, fields(2024, 10, 27, 1, 30), {Pick::kOffset, 3600}, kOctober27 - 1800, 1, 1},
      {kCentralEurope,
       fields(2024, 10, 27, 3, 30),
       {Pick::kFirstAfter, kOctober27 + 9000},
       kOctober27 + 9000,
       3,
       0},
  };
  for (const Case& c : cases) {
    Zone zone = rule_zone(c.zone);
    std::tm reading = c.reading;
    const std::string where = std::string(c.zone) + " " + std::to_string(c.reading.tm_mon + 1) +
                              "/" + std::to_string(c.reading.tm_mday) + " pick " +
                              std::to_string(c.pick.kind) + " " + std::to_string(c.pick.value);
    EXPECT_EQ(c.expected, zone.instant_of(reading, c.pick)) << where;
    EXPECT_EQ(c.hour, reading.tm_hour) << where;
    EXPECT_EQ(30, reading.tm_min) << where;
    EXPECT_EQ(c.isdst, reading.tm_isdst) << where;
  }
}

TEST(ZoneReadings, TheOffsetOfARepeatedReading) {
  Zone zone = rule_zone(kCentralEurope);
  struct Case {
    std::int64_t at;
    std::optional<std::int32_t> offset;
  };
  const Case cases[] = {
      {kOctober27 - 1, std::nullopt},  // 1:59:59 summer time
      {kOctober27, 7200},              // 2:00 summer time
      {kOctober27 + 3599, 7200},       // 2:59:59 summer time
      {kOctober27 + 3600, 3600},       // 2:00 winter time
      {kOctober27 + 7199, 3600},       // 2:59:59 winter time
      {kOctober27 + 7200, std::nullopt},
      {kMarch31 + 3599, std::nullopt},  // 1:59:59, before the skip
      {kMarch31 + 3600, std::nullopt},  // 3:00, after it
      {0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.offset, zone.repeated_offset(c.at)) << c.at;
}

TEST(ZoneReadings, NormalisesFieldsAsMktimeDoes) {
  struct Case {
    std::tm reading;
    int second;
    std::int64_t expected;
    int year, month, day, hour, minute, weekday, year_day;
  };
  std::tm december = fields(2024, 1, 15, 12, 0);
  december.tm_mon = -1;
  std::tm january = fields(2024, 1, 15, 12, 0);
  january.tm_mon = 12;
  const Case cases[] = {
      {fields(2024, 1, 0, 0, 0), 0, 1703980800, 2023, 12, 31, 0, 0, 0, 364},
      {december, 0, 1702641600, 2023, 12, 15, 12, 0, 5, 348},
      {january, 0, 1736942400, 2025, 1, 15, 12, 0, 3, 14},
      {fields(2024, 3, 1, 24, 75), 0, 1709342100, 2024, 3, 2, 1, 15, 6, 61},
      {fields(2024, 3, 1, 0, -60), 0, 1709247600, 2024, 2, 29, 23, 0, 4, 59},
      {fields(2024, 3, 1, 0, 0), -86400, 1709164800, 2024, 2, 29, 0, 0, 4, 59},
      // Second 60 where no second is inserted is the next minute's first.
      {fields(2024, 3, 1, 23, 59), 60, 1709337600, 2024, 3, 2, 0, 0, 6, 61},
  };
  Zone utc = rule_zone("UTC0");
  for (const Case& c : cases) {
    std::tm reading = c.reading;
    reading.tm_sec = c.second;
    EXPECT_EQ(c.expected, utc.instant_of(reading)) << c.expected;
    EXPECT_EQ(c.year - 1900, reading.tm_year) << c.expected;
    EXPECT_EQ(c.month - 1, reading.tm_mon) << c.expected;
    EXPECT_EQ(c.day, reading.tm_mday) << c.expected;
    EXPECT_EQ(c.hour, reading.tm_hour) << c.expected;
    EXPECT_EQ(c.minute, reading.tm_min) << c.expected;
    EXPECT_EQ(0, reading.tm_sec) << c.expected;
    EXPECT_EQ(c.weekday, reading.tm_wday) << c.expected;
    EXPECT_EQ(c.year_day, reading.tm_yday) << c.expected;
  }
  // With a zone's offset: 29 February 2023 is 1 March, and 25:61 and second -1 carry.
  Zone zone = rule_zone(kCentralEurope);
  std::tm reading = fields(2023, 2, 29, 25, 61);
  reading.tm_sec = -1;
  EXPECT_EQ(1677718859, zone.instant_of(reading));  // 2:00:59 on 2 March, winter time
  EXPECT_EQ(2, reading.tm_mon);
  EXPECT_EQ(2, reading.tm_mday);
  EXPECT_EQ(2, reading.tm_hour);
  EXPECT_EQ(0, reading.tm_min);
  EXPECT_EQ(59, reading.tm_sec);
  EXPECT_EQ(4, reading.tm_wday);
  EXPECT_EQ(60, reading.tm_yday);
  EXPECT_EQ(0, reading.tm_isdst);
}

TEST(ZoneReadings, TheEndsOfTheRange) {
  Zone utc = rule_zone("UTC0");
  EXPECT_EQ(0, convert(utc, fields(1970, 1, 1, 0, 0)));
  std::tm before = wall_clock(1969, 12, 31, 23, 59, 59);
  EXPECT_EQ(-1, convert(utc, before));
  before = fields(1970, 1, 1, 0, 0);
  before.tm_sec = -1;
  EXPECT_EQ(-1, convert(utc, before));
  EXPECT_EQ(253402300740, convert(utc, fields(9999, 12, 31, 23, 59)));
  EXPECT_EQ(-1, convert(utc, fields(9999, 12, 31, 23, 60)));
  EXPECT_EQ(-1, convert(utc, fields(10000, 1, 1, 0, 0)));
  // Past the range, the fields are left as they were.
  std::tm far = fields(9999, 12, 31, 23, 60);
  ASSERT_EQ(-1, utc.instant_of(far));
  EXPECT_EQ(60, far.tm_min);

  // The range is of instants from 1970 and of local years to 9999, in any zone.
  Zone west = rule_zone("<-12>12");
  EXPECT_EQ(253402300740 + 43200, convert(west, fields(9999, 12, 31, 23, 59)));
  EXPECT_EQ(-1, convert(west, fields(9999, 12, 31, 23, 60)));
  Zone east = rule_zone("<+14>-14");
  EXPECT_EQ(-50400, convert(east, fields(1970, 1, 1, 0, 0)));
  EXPECT_EQ(-60, convert(east, fields(1970, 1, 1, 13, 59)));
  EXPECT_EQ(0, convert(east, fields(1970, 1, 1, 14, 0)));
  EXPECT_EQ(-1, convert(east, wall_clock(1969, 12, 31, 23, 59, 59)));
  // West of UTC, the range starts at instant 0, in the local year 1969.
  EXPECT_EQ(0, convert(west, fields(1969, 12, 31, 12, 0)));
  EXPECT_EQ(-1, convert(west, wall_clock(1969, 12, 31, 11, 59, 59)));

  Zone zone = rule_zone(kCentralEurope);
  EXPECT_EQ(-1800, convert(zone, fields(1970, 1, 1, 0, 30)));  // 23:30 UTC the day before
  EXPECT_EQ(1800, convert(zone, fields(1970, 1, 1, 1, 30)));
  EXPECT_EQ(253402297140, convert(zone, fields(9999, 12, 31, 23, 59)));
  EXPECT_EQ(-1, convert(zone, fields(10000, 1, 1, 0, 0)));
  EXPECT_EQ(-1, convert(zone, fields(2024, 1, 1, INT_MAX, INT_MAX)));
  EXPECT_EQ(-1, convert(zone, fields(2024, 1, 1, INT_MIN, INT_MIN)));
  std::tm huge = fields(2024, 1, 1, 0, 0);
  huge.tm_year = INT_MAX;
  huge.tm_mon = INT_MAX;
  huge.tm_mday = INT_MAX;
  EXPECT_EQ(-1, zone.instant_of(huge));
  huge.tm_year = INT_MIN;
  huge.tm_mon = INT_MIN;
  huge.tm_mday = INT_MIN;
  EXPECT_EQ(-1, zone.instant_of(huge));
  std::tm local = {};
  EXPECT_FALSE(zone.local_time(INT64_MAX, local));
  EXPECT_FALSE(zone.local_time(INT64_MIN, local));
  ASSERT_TRUE(zone.local_time(253402297140, local));
  EXPECT_EQ(9999 - 1900, local.tm_year);
  EXPECT_EQ(59, local.tm_min);
}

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

WindowsSystemTime on_week(int month, int week, int hour) {
  WindowsSystemTime at;
  at.month = static_cast<std::uint16_t>(month);
  at.day = static_cast<std::uint16_t>(week);
  at.hour = static_cast<std::uint16_t>(hour);
  return at;  // a Sunday
}

WindowsZoneYear eastern(int daylight_month, int daylight_week, int standard_month,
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
void half_hour_later(WindowsYears& windows) {
  WindowsZoneYear before, after;
  before.bias = -510;
  after.bias = -540;
  windows.years[1601] = before;
  windows.years[2018] = after;
}
constexpr std::int64_t kTurn = 1514734200;  // 2017-12-31 15:30 UTC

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

TEST(CalendarCatchUp, AgreesWithOneStepAtATimeAroundChanges) {
  WindowsYears half_hour, eastern_years;
  half_hour_later(half_hour);
  eastern_years.years[1987] = eastern(4, 1, 10, 5);
  eastern_years.years[2007] = eastern(3, 2, 11, 1);
  std::vector<std::pair<Zone, std::vector<std::int64_t>>> zones;
  zones.emplace_back(rule_zone(kCentralEurope), std::vector<std::int64_t>{1711846800, 1729990800});
  zones.emplace_back(rule_zone("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"),
                     std::vector<std::int64_t>{1712415600, 1728142200});
  zones.emplace_back(Zone(half_hour.description()), std::vector<std::int64_t>{kTurn});
  // 2006's last change by the old rules, 2007's first by the new ones.
  zones.emplace_back(Zone(eastern_years.description()),
                     std::vector<std::int64_t>{1162101600, 1173596400});
  for (auto& [zone, at_changes] : zones) {
    for (const IntervalRow& row : interval_table) {
      for (int count : {1, 3, 10, 45}) {
        for (std::int64_t at : at_changes) {
          for (std::int64_t start : {at - 200000, at - 90000, at - 1800}) {
            for (std::int64_t now : {at - 1, at + 1799, at + 3600, at + 200000}) {
              expect_same_catch_up(zone, row, count, start, now);
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

// An interval that counts the steps the calendar asks of it.
class CountedStep : public WallStep {
 public:
  explicit CountedStep(const WallStep& inner) : inner_(inner) {}
  bool step(std::tm& fields) const override {
    ++steps;
    return inner_.step(fields);
  }
  std::int64_t fixed_length(const std::tm& fields) const override {
    return inner_.fixed_length(fields);
  }
  mutable int steps = 0;

 private:
  const WallStep& inner_;
};

TEST(CalendarCatchUp, AYearsLongBacklogTakesFewSteps) {
  Zone zone = rule_zone(kCentralEurope);
  const IntervalStep minute(interval_table[match_interval_unit("min")], 1);
  const CountedStep counted(minute);
  std::tm reading = fields(1970, 1, 2, 0, 0);
  std::int64_t next = 82800;
  const std::int64_t now = 1797946620;  // 2026-12-22 14:37 in winter time
  ASSERT_TRUE(catch_up(zone, counted, reading, next, now));
  EXPECT_EQ(1797946680, next);
  EXPECT_EQ("2026-12-22 14:38:0 wday 2 yday 355 dst 0", text_of(reading));
  EXPECT_LT(counted.steps, 400);
  EXPECT_GT(counted.steps, 0);
}

TEST(CalendarCatchUp, AYearsLongBacklogInARun) {
  FakePlatform os;
  ZoneDescription central;
  central.name = kCentralEurope;
  os.zone = central;
  os.now_ms = 1797946620000;  // 2026-12-22 14:37 in winter time
  os.files["/state/min.qvn"] = "@min\n$\n#0:00;2/1/1970\n";
  ASSERT_EQ(0, run_with(os, {"/s", "@min"}));
  EXPECT_EQ("@min\n$\n#14:38;22/12/2026\n", os.files["/state/min.qvn"]);
}

TEST(CalendarCatchUp, PastTheLastYearItFails) {
  Zone zone = rule_zone("UTC0");
  const IntervalStep year(interval_table[match_interval_unit("year")], 1);
  std::tm reading = fields(9999, 1, 1, 0, 0);
  std::int64_t next = 253370764800;  // 9999-01-01 00:00 UTC
  EXPECT_FALSE(catch_up(zone, year, reading, next, next));
  reading = fields(9998, 1, 1, 0, 0);
  next = 253339228800;  // 9998-01-01 00:00 UTC
  ASSERT_TRUE(catch_up(zone, year, reading, next, next));
  EXPECT_EQ(253370764800, next);
}

TEST(HttpDate, ThePreferredFormAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> instant;
  };
  const Case cases[] = {
      {"Tue, 02 Jul 2024 12:37:25 GMT", 1719923845},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228799},  // an inserted second: the last one
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},  // no such day
      {"Tue, 31 Jun 2024 12:00:00 GMT", std::nullopt},
      {"Tue, 02 Jul 2024 24:00:00 GMT", std::nullopt},
      {"Tue, 02 Jul 2024 12:60:00 GMT", std::nullopt},
      {"Tue, 00 Jul 2024 12:00:00 GMT", std::nullopt},
      {"Tue, 02 Jly 2024 12:00:00 GMT", std::nullopt},
      {"Xyz, 02 Jul 2024 12:00:00 GMT", std::nullopt},
      {"Tue, 02 Jul 2024 12:00:00 UTC", std::nullopt},
      {"Tue, 2 Jul 2024 12:00:00 GMT", std::nullopt},
      {"Tuesday, 02-Jul-24 12:00:00 GMT", std::nullopt},  // the obsolete forms
      {"Tue Jul  2 12:00:00 2024", std::nullopt},
      {"Tue, 02 Jul 2024 12:00:00 GMT ", std::nullopt},
      {"Tue, 02 Jul 2O24 12:00:00 GMT", std::nullopt},
      {"Tue, 02 Jul 2024 1-:00:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.instant, instant_of_http_date(c.text)) << c.text;
}

// The zones of the edges below: a rule string for every platform, or a compiled zone file
// where the system has them.
std::optional<ZoneDescription> edge_zone(const char* zone, bool file) {
  if (!file) return ZoneDescription{zone, {}, {}, 0};
  if (!zone_files_available()) return std::nullopt;
  ScopedZone scoped(zone);
  return host_system().clock.local_zone();
}

// The calendar at its edges, as a run writes them: a first run whose first step lands in a
// skip that the C library takes back (winter is the daylight-saving time there), and a
// first time in the first hour of 1970 east of UTC.
TEST(CalendarEdges, ARunRecordsWhatIsDue) {
  struct Case {
    const char* zone;
    bool file;
    std::int64_t now;
    std::vector<std::string> args;
    const char* record;  // the time line it writes
  };
  const Case cases[] = {
      // 0:51:29 GMT on 30 March 2025: 1:00 is skipped, and 2:00 IST comes next.
      {"Europe/Dublin", true, 1743295889, {"/s", "/id.qvn", "@hour", "true"}, "#2:00;30/3/2025"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1",
       false,
       1743295889,
       {"/s", "/id.qvn", "@hour", "true"},
       "#2:00;30/3/2025"},
      // 1:37:10 on 31 May 2020: 2:00 is skipped, and 3:00 (+01) comes next.
      {"Africa/Casablanca",
       true,
       1590889030,
       {"/s", "/id.qvn", "@hour", "true"},
       "#3:00;31/5/2020"},
      // From 0:30 on 1 January 1970, 23:30 UTC the day before, minute by minute to now.
      {"Europe/Berlin",
       true,
       1719930000,
       {"/s", "/id.qvn", "@min", "#0:30/1/1/1970", "true"},
       "#16:21;2/7/2024"},
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       false,
       1719930000,
       {"/s", "/id.qvn", "@min", "#0:30/1/1/1970", "true"},
       "#16:21;2/7/2024"},
      {"<+14>-14",
       false,
       1719930000,
       {"/s", "/id.qvn", "@day", "#0:00/1/1/1970", "true"},
       "#0:00;4/7/2024"},
  };
  for (const Case& c : cases) {
    const std::optional<ZoneDescription> zone = edge_zone(c.zone, c.file);
    if (!zone) continue;
    FakePlatform os;
    os.zone = *zone;
    os.now_ms = c.now * 1000;
    EXPECT_EQ(0, run_with(os, c.args)) << c.zone << " " << c.args[2];
    const std::string lines = control_lines(os.files["d.qvn"]);
    EXPECT_EQ(std::string(c.record),
              lines.substr(lines.rfind('#'), lines.size() - lines.rfind('#') - 1))
        << c.zone << " " << c.args[2];
  }
}

// A reading in a skip moves as the C library moves it in its first conversion: Apia skipped
// 30 December 2011 (from -10 to +14, both daylight-saving time) and Kwajalein 21 August
// 1993 (from -12 to +12, both standard time): back a day, where the reading taken as UTC
// falls after the skip; Caracas's half hour in May 2016 forward, where it falls before.
TEST(CalendarEdges, ASkippedReadingMovesAsTheLibrarysFirstConversionMovesIt) {
  struct Case {
    const char* zone;
    bool file;
    const char* reading;
    std::int64_t instant;
    int day, hour, minute;
  };
  const Case cases[] = {
      {"Pacific/Apia", true, "#14:26/30/12/2011", 1325204760, 29, 14, 26},
      {"Pacific/Kwajalein", true, "#12:00/21/8/1993", 745891200, 20, 12, 0},
      {"America/Caracas", true, "#2:45/1/5/2016", 1462086900, 1, 3, 15},
      {"Europe/Dublin", true, "#1:30/30/3/2025", 1743294600, 30, 0, 30},
      {"Europe/Berlin", true, "#2:30/31/3/2024", kMarch31 + 5400, 31, 3, 30},
  };
  for (const Case& c : cases) {
    const std::optional<ZoneDescription> zone = edge_zone(c.zone, c.file);
    if (!zone) continue;
    FakePlatform os;
    os.zone = *zone;
    Session session(os);
    std::tm fields = {};
    EXPECT_EQ(c.instant, apply_first_time(session, fields, c.reading)) << c.zone;
    EXPECT_EQ(c.day, fields.tm_mday) << c.zone;
    EXPECT_EQ(c.hour, fields.tm_hour) << c.zone;
    EXPECT_EQ(c.minute, fields.tm_min) << c.zone;
  }
}

}  // namespace
}  // namespace quorvin
