// The calendar's reading of zones: POSIX rule strings, zone files and their footer rules,
// which description of a zone wins, and the rule text each platform's zone gives back.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "calendar/rules.h"
#include "calendar/zone.h"
#include "calendar/zone_file.h"
#include "tests/calendar_support.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

// Takes zone descriptions from text to offsets and back: the rule parser alone, then Zone
// conversions in both directions, then the rule text written for a zone. Strings that must be
// rules go through posix(), which fails the test when the parser refuses them, whereas
// Zone::from_rule quietly falls back to UTC. Two builders put together zone files byte by byte, so
// the expected offsets do not depend on the zones installed on the host. The comparison below
// leaves the change dates out when neither side has daylight time.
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
  // Expected offsets are seconds east of UTC, so the sign is the reverse of the text: EST5 gives
  // -18000. A daylight name without an offset of its own is one hour ahead of standard, and a zone
  // without daylight time repeats its standard offset. In the last case each field is capped
  // separately, 25:99:99 becoming 24:59:59.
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
  // The time of a change may be negative or longer than a day, unlike the offset hours capped
  // above. The minus sign covers the whole time: -25:30:15 is -(90000 + 1800 + 15) = -91815
  // seconds.
  const YearRules rules = posix("AAA3BBB,J60/1,M10.5.6/-25:30:15");
  EXPECT_EQ(ChangeDay::kJulian, rules.daylight_start.kind);
  EXPECT_EQ(60, rules.daylight_start.day);
  EXPECT_EQ(3600, rules.daylight_start.time);
  EXPECT_EQ(ChangeDay::kWeekOfMonth, rules.daylight_end.kind);
  EXPECT_EQ(10, rules.daylight_end.month);
  EXPECT_EQ(5, rules.daylight_end.week);
  EXPECT_EQ(6, rules.daylight_end.weekday);
  EXPECT_EQ(-(25 * 3600 + 30 * 60 + 15), rules.daylight_end.time);
  // A bare day number counts from 0, so 0 and 365 are both accepted here, while the refusals below
  // include 366 and J0.
  const YearRules by_day = posix("AAA3BBB,0,365/25");
  EXPECT_EQ(ChangeDay::kDayOfYear, by_day.daylight_start.kind);
  EXPECT_EQ(0, by_day.daylight_start.day);
  EXPECT_EQ(365, by_day.daylight_end.day);
  EXPECT_EQ(25 * 3600, by_day.daylight_end.time);
}

TEST(PosixRule, MissingDatesAndTimesTakeTheDefaults) {
  // The defaults written out in full: daylight time one hour ahead, from the second Sunday of
  // March to the first Sunday of November, each change at 2:00. The shorter strings leave out
  // different parts, down to a trailing comma with no date after it.
  const YearRules full = posix("EST5EDT4,M3.2.0/2,M11.1.0/2:00:00");
  for (const char* text : {"EST5EDT", "EST5EDT,", "EST5EDT,M3.2.0", "EST5EDT4,M3.2.0/2,M11.1.0"}) {
    EXPECT_TRUE(same_rules(full, posix(text))) << text;
  }
}

// Parsing is all or nothing: a name under three letters, a number one past its range, a slash or
// sign with no digits after it, or one extra character at the end refuses the whole string.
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
    // The third string begins with a good EST5EDT, yet its bad month discards that too: the clock
    // shows 14:20 and not an Eastern hour.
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
  // The sixteen zero bytes are the version byte, where zero means version 1, and the fifteen
  // reserved bytes that follow it.
  std::string bytes = std::string("TZif") + std::string(16, '\0');
  auto put = [&bytes](std::uint32_t value) {
    // Zone files store numbers with the highest byte first: 19800 is written as 00 00 4D 58.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
  };
  for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) put(count);  // one type, 4 name bytes
  put(static_cast<std::uint32_t>(offset));
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end it at once. The bytes are the daylight flag, the index of the name, and the four
  // name bytes counted in the header.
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
  // The names are chosen so that a wrong order of precedence shows: in the first case EST5 would
  // read 7:00 instead of 17:30, and in the last an installed Asia/Kolkata would read 17:30 instead
  // of 12:00.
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
  // One type index per change, all zero: every change leads to the same single type, so it leaves
  // the offset alone and only marks where the footer's rule takes over.
  bytes += std::string(changes.size(), '\0');
  type();
  // The footer is the rule between two newlines; an empty rule still leaves both, which makes a
  // valid file without a rule.
  return bytes + "\n" + rule + "\n";
}

// The rule string of a zone is read back to the same changes, in the year it was made for.
TEST(ZoneRules, TheRuleTextOfRulesReadsBackToTheSameOffsets) {
  WindowsZoneYear dated;  // one year's dates, as Windows gives them for some zones
  // Windows counts bias in minutes west of UTC, so -120 is two hours east, and the daylight bias
  // of -60 is added to it for three hours east.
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
    // Text that failed to parse would become UTC here, and the comparison would catch it, since no
    // case has a standard offset of zero.
    Zone written = Zone::from_rule(text);
    RuleYears expected(c.rules);
    for (std::int64_t t = 1704067200; t < 1735689600; t += 1800) {  // 2024, each half hour
      bool daylight = false;
      std::int64_t end = 0;
      // Only the offsets are compared; the daylight flag and the end of the period are filled in
      // but not checked. The first difference ends the test, as there are 17568 half hours in each
      // case.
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
  // The year is ignored, so every year gets the same rules. A date whose year is 0 is a
  // week-of-month date: its day field holds the week, so {0, 3, 0, 2, 2, ...} becomes M3.2.0/2.
  // The expected names are made from the offsets.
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
    // Parsed separately first, because a Zone whose file was refused would fall back without an
    // error.
    ASSERT_TRUE(parse_zone_file(bytes, file)) << last;
    ZoneDescription description;
    description.file = bytes;
    Zone zone(description);
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(1719921600, local)) << last;  // 2024-07-02 12:00 UTC
    // The file's only type is standard time at -5 hours, which would read 7:00; 8:00 with the
    // daylight flag set can only come from the footer's rule.
    EXPECT_EQ(8, local.tm_hour) << last;
    EXPECT_EQ(1, local.tm_isdst) << last;
    std::tm reading = wall_clock(2024, 1, 2, 7, 0);
    EXPECT_EQ(1704196800, zone.instant_of(reading)) << last;  // 2024-01-02 12:00 UTC
  }
}

}  // namespace
}  // namespace quorvin
