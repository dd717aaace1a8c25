// Readings of the wall clock turned into instants: hours the clock skips or shows twice and
// the pick between them, fields normalised as mktime does, and the ends of the range.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "calendar/zone.h"
#include "tests/calendar_support.h"

namespace quorvin {
namespace {

std::tm seconds(std::tm reading, int second) {
  reading.tm_sec = second;
  return reading;
}

std::int64_t convert(Zone& zone, std::tm reading, Pick pick = {}) {
  return zone.instant_of(reading, pick);
}

// The other days of those changes in 2024, at 0:00 UTC.
constexpr std::int64_t kOctober27 = 1729987200;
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

}  // namespace
}  // namespace quorvin
