// The calendar arithmetic over given rules, on any platform: the reading of POSIX rule
// strings, Windows' per-year rules, readings the clock skips or shows twice, and the fast
// catch-up over the zone's table.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <map>
#include <random>

#include "platform/zone_rules.h"
#include "schedule/catch_up.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

// The fake platform with its calendar on given rules.
class RulesPlatform : public FakePlatform {
 public:
  // The rules are taken by value, so each platform has its own copy, and conversions made through
  // it do not touch the caller's ZoneRules.
  explicit RulesPlatform(ZoneRules zone) : zone_(std::move(zone)) {}
  bool local_time(std::time_t t, std::tm& out) override { return zone_.local_time(t, out); }
  // Counts each call before passing it on, so that a test can bound how many conversions a run
  // needed. Building the zone table is not counted.
  std::time_t make_time(std::tm& fields) override {
    ++conversions;
    return zone_.make_time(fields);
  }
  bool zone_table(ZoneTable& table) override {
    zone_.zone_table(table);
    return true;
  }

 private:
  ZoneRules zone_;
};

// A string that does not parse is reported but does not stop the test; the rules are then returned
// as the parser left them.
YearRules posix(const char* text) {
  YearRules rules;
  EXPECT_TRUE(parse_posix_zone(text, rules)) << text;
  return rules;
}

// The change dates are compared only when both zones have daylight-saving time; without it they
// have no effect on the offsets.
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

TEST(PosixZone, OffsetsAndDates) {
  struct Case {
    const char* text;
    std::int32_t standard, daylight;
    bool has_daylight;
  };
  // POSIX counts offsets westward, so the sign turns round: EST5 is -18000 seconds, and -5:45 is 5
  // * 3600 + 45 * 60 = 20700 east. A zone without daylight-saving time has its standard offset in
  // both fields. In the last case each part is capped by itself: 25 hours become 24, and 99
  // minutes and seconds become 59.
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
  // The time of a change may be negative or longer than a day, and its sign covers the minutes and
  // seconds too: -25:30:15 is -(90000 + 1800 + 15) = -91815 seconds. Here the 25 hours are kept,
  // unlike those of a zone offset.
  const YearRules rules = posix("AAA3BBB,J60/1,M10.5.6/-25:30:15");
  EXPECT_EQ(ChangeDay::kJulian, rules.daylight_start.kind);
  EXPECT_EQ(60, rules.daylight_start.day);
  EXPECT_EQ(3600, rules.daylight_start.time);
  EXPECT_EQ(ChangeDay::kWeekOfMonth, rules.daylight_end.kind);
  EXPECT_EQ(10, rules.daylight_end.month);
  EXPECT_EQ(5, rules.daylight_end.week);
  EXPECT_EQ(6, rules.daylight_end.weekday);
  EXPECT_EQ(-(25 * 3600 + 30 * 60 + 15), rules.daylight_end.time);
}

TEST(PosixZone, MissingDatesAndTimesTakeTheDefaults) {
  // The full form spells out what the shorter ones leave to the defaults: daylight-saving time one
  // hour ahead of standard, from the second Sunday of March to the first Sunday of November, each
  // change at 2:00.
  const YearRules full = posix("EST5EDT4,M3.2.0/2,M11.1.0/2:00:00");
  for (const char* text : {"EST5EDT", "EST5EDT,", "EST5EDT,M3.2.0", "EST5EDT4,M3.2.0/2,M11.1.0"}) {
    EXPECT_TRUE(same_rules(full, posix(text))) << text;
  }
}

TEST(PosixZone, NotRuleStrings) {
  // Each string breaks one part of the grammar: a name too short or not closed, a missing offset,
  // a month, week or weekday just out of range, J0 where J days count from 1, day 366 where plain
  // days run from 0 to 365, text left over, or a slash, colon or sign with no digits after it.
  for (const char* text :
       {"", "Europe/Paris", ":Europe/Paris", "ES5", "EST", "<AB>5", "<ABC5",
        "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0",
        "EST5EDT,J0,J300", "EST5EDT,366,5", "EST5EDT,M3.2.0,M11.1.0x", "EST5EDT,M3.2.0/,M11.1.0",
        "EST5:", "EST5EDT+,M3.2.0,M11.1.0"}) {
    YearRules rules;
    EXPECT_FALSE(parse_posix_zone(text, rules)) << text;
  }
}

// Takes the calendar year and a month from 1, while the checks below read the raw tm members,
// where March is 2 and years count from 1900.
std::tm fields(int year, int month, int day, int hour, int minute) {
  return wall_clock(year, month, day, hour, minute);
}

// The reading is a copy, so its normalised fields are dropped. What stays is the offset the zone
// remembers, from which its next search starts.
std::time_t convert(ZoneRules& zone, std::tm reading) { return zone.make_time(reading); }

// Converts a reading with one meaning, in winter or summer, so that the next search starts
// from standard or from daylight-saving time.
void start_from(ZoneRules& zone, int month) { convert(zone, fields(2024, month, 15, 12, 0)); }

TEST(ZoneRulesReadings, SkippedAndRepeatedHours) {
  // Central Europe, 2024: 2:00 becomes 3:00 on 31 March (1:00 UTC); 3:00 becomes 2:00 on
  // 27 October (1:00 UTC). Sydney, 2024: 2:00 becomes 3:00 on 6 October; 3:00 becomes
  // 2:00 on 7 April.
  constexpr std::time_t kMarch31 = 1711843200, kOctober27 = 1729987200;  // 0:00 UTC
  // Sydney is ten or eleven hours ahead, so its changes at 2:00 and 3:00 fall at 16:00 UTC on the
  // day before these midnights. That is why the expected values below subtract hours.
  constexpr std::time_t kOctober6 = 1728172800, kApril7 = 1712448000;
  struct Case {
    const char* zone;
    int start_month;  // 1 or 7: the offset the search starts from
    std::tm reading;
    std::time_t expected;
    int hour, isdst;  // of the normalised fields
  };
  // For example, the skipped 2:30 of 31 March read at +1:00 is 1:30 UTC, 5400 seconds past
  // midnight, which the summer clock shows as 3:30. The repeated 2:30 of 27 October is 1:30 UTC at
  // +1:00 but 0:30 UTC at +2:00, hence 5400 or 1800. In Sydney month 7 is winter, so starting
  // there gives the standard-time answer.
  const Case cases[] = {
      // A skipped reading comes out an hour later, in summer time, from either start.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1, fields(2024, 3, 31, 2, 30), kMarch31 + 5400, 3, 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 7, fields(2024, 3, 31, 2, 30), kMarch31 + 5400, 3, 1},
      // A repeated reading keeps the offset the search starts from.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1, fields(2024, 10, 27, 2, 30), kOctober27 + 5400, 2, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 7, fields(2024, 10, 27, 2, 30), kOctober27 + 1800, 2, 1},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 7, fields(2024, 10, 6, 2, 30), kOctober6 - 7 * 3600 - 1800,
       3, 1},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1, fields(2024, 10, 6, 2, 30), kOctober6 - 7 * 3600 - 1800,
       3, 1},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 7, fields(2024, 4, 7, 2, 30), kApril7 - 7 * 3600 - 1800, 2,
       0},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1, fields(2024, 4, 7, 2, 30), kApril7 - 8 * 3600 - 1800, 2,
       1},
  };
  for (const Case& c : cases) {
    // A new zone for each case, so that the offset remembered from the case before cannot decide
    // this one.
    ZoneRules zone(posix(c.zone));
    start_from(zone, c.start_month);
    std::tm reading = c.reading;
    EXPECT_EQ(c.expected, zone.make_time(reading)) << c.zone << " from month " << c.start_month;
    EXPECT_EQ(c.hour, reading.tm_hour) << c.zone;
    EXPECT_EQ(c.isdst, reading.tm_isdst) << c.zone;
  }
}

TEST(ZoneRulesReadings, NormalisesFieldsAndKeepsToTheRange) {
  ZoneRules zone(posix("CET-1CEST,M3.5.0,M10.5.0/3"));
  // Hour 25 and minute 61 of 1 March are 2:01 on 2 March, and second -1 takes that back to
  // 2:00:59.
  std::tm reading = fields(2023, 2, 29, 25, 61);  // 29 February 2023 is 1 March
  reading.tm_sec = -1;
  EXPECT_EQ(1677718859, zone.make_time(reading));  // 2:00:59 on 2 March, winter time
  EXPECT_EQ(2, reading.tm_mon);
  EXPECT_EQ(2, reading.tm_mday);
  EXPECT_EQ(2, reading.tm_hour);
  EXPECT_EQ(0, reading.tm_min);
  EXPECT_EQ(59, reading.tm_sec);
  EXPECT_EQ(4, reading.tm_wday);
  EXPECT_EQ(60, reading.tm_yday);
  EXPECT_EQ(-1, convert(zone, fields(1970, 1, 1, 0, 30)));  // 23:30 UTC the day before
  EXPECT_EQ(1800, convert(zone, fields(1970, 1, 1, 1, 30)));
  // The last minute of year 9999 in local time still converts; the next minute, in the line below,
  // gives -1.
  EXPECT_EQ(253402297140, convert(zone, fields(9999, 12, 31, 23, 59)));
  EXPECT_EQ(-1, convert(zone, fields(10000, 1, 1, 0, 0)));
  // Hours and minutes this large must be added up in a type wider than int, or the sum could wrap
  // round to a time that looks valid.
  EXPECT_EQ(-1, convert(zone, fields(2024, 1, 1, INT_MAX, INT_MAX)));
  std::tm huge = fields(2024, 1, 1, 0, 0);
  // Set directly, because the calendar year it stands for, 1900 more, does not fit in an int.
  huge.tm_year = INT_MAX;
  EXPECT_EQ(-1, zone.make_time(huge));
}

// A Windows zone as GetTimeZoneInformationForYear gives it, year by year.
struct WindowsZone {
  std::map<int, WindowsZoneYear> years;  // from each key on, until the next
  int asked = 0;
  // The function keeps a pointer to this object, which must therefore stay in place for as long as
  // a ZoneRules, or a copy of one, may ask it.
  ZoneRules::WindowsSource source() {
    return [this](int year, WindowsZoneYear& zone) {
      ++asked;
      // Finds the last key not after the year. With keys 1987 and 2007, the year 2006 gets the
      // rules of 1987, and 1986 has none, so the source answers false.
      auto at = years.upper_bound(year);
      if (at == years.begin()) return false;
      zone = std::prev(at)->second;
      return true;
    };
  }
};

// The year is left alone and day holds the week of the month, 5 meaning the last one. The other
// form, a fixed date with its year, is used for 2011 further down.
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
  // Windows counts the bias in minutes to add to local time to reach UTC: 300 is -5:00, and the
  // daylight bias of -60 makes it 240, or -4:00.
  zone.bias = 300;
  zone.daylight_bias = -60;
  zone.daylight_date = on_week(daylight_month, daylight_week, 2);
  zone.standard_date = on_week(standard_month, standard_week, 2);
  return zone;
}

TEST(WindowsZoneRules, TheSameRulesAsTheirPosixString) {
  WindowsZone windows;
  windows.years[1601] = eastern(3, 2, 11, 1);
  ZoneRules from_windows(windows.source(), 2100);
  ZoneRules from_posix(posix("EST5EDT,M3.2.0,M11.1.0"));
  // The fixed seed gives the same instants in each run, so a failure can be repeated.
  std::mt19937_64 random(5);
  std::uniform_int_distribution<std::int64_t> instant(0, 4102444800);  // to 2100
  for (int i = 0; i < 5000; ++i) {
    const std::time_t t = static_cast<std::time_t>(instant(random));
    std::tm a = {}, b = {};
    ASSERT_TRUE(from_windows.local_time(t, a));
    ASSERT_TRUE(from_posix.local_time(t, b));
    ASSERT_EQ(a.tm_hour, b.tm_hour) << t;
    ASSERT_EQ(a.tm_isdst, b.tm_isdst) << t;
    std::tm reading = a;
    // May push the minutes past 59, and so on to a skipped or repeated reading. Both zones get the
    // same calls in the same order, so their searches start from the same offset and must agree
    // there too.
    reading.tm_min += 17;
    std::tm copy = reading;
    ASSERT_EQ(from_posix.make_time(copy), from_windows.make_time(reading)) << t;
  }
  // The same changes from 1970 on; the table asks Windows once for each year up to the last
  // distinct one.
  windows.asked = 0;
  ZoneTable a, b;
  from_windows.zone_table(a);
  from_posix.zone_table(b);
  std::vector<std::int64_t> from_a, from_b;
  for (const ZoneTable::Change& change : a.changes) {
    if (change.at >= 0) from_a.push_back(change.at);
  }
  for (const ZoneTable::Change& change : b.changes) {
    if (change.at >= 0) from_b.push_back(change.at);
  }
  EXPECT_EQ(from_b, from_a);
  EXPECT_LE(windows.asked, 2100 - 1969 + 3);
}

TEST(WindowsZoneRules, PastYearsKeepTheirOwnRules) {
  WindowsZone windows;
  windows.years[1987] = eastern(4, 1, 10, 5);  // first Sunday of April to last of October
  windows.years[2007] = eastern(3, 2, 11, 1);
  ZoneRules zone(windows.source(), 2100);
  struct Case {
    std::time_t at;
    int isdst;
  };
  // The newer rules would put 2 April 2006 at 1:59:59 and 29 October 2006 after the change in
  // daylight-saving time, and the older ones would put 11 March 2007 in standard time. Each side
  // of each change therefore shows whether a year was given its own rules.
  const Case cases[] = {
      {1143961199, 0},  // 2006-04-02 01:59:59 EST
      {1143961200, 1},  // 2006-04-02 03:00:00 EDT
      {1162101599, 1},  // 2006-10-29 01:59:59 EDT
      {1162101600, 0},  // 2006-10-29 01:00:00 EST
      {1173596399, 0},  // 2007-03-11 01:59:59 EST
      {1173596400, 1},  // 2007-03-11 03:00:00 EDT
  };
  for (const Case& c : cases) {
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(c.at, local));
    EXPECT_EQ(c.isdst, local.tm_isdst) << c.at;
  }
  // Before the first year Windows knows: UTC.
  std::tm local = {};
  ASSERT_TRUE(zone.local_time(0, local));
  EXPECT_EQ(0, local.tm_hour);
}

TEST(WindowsZoneRules, AStandardOffsetThatChangesWithTheYear) {
  // From +8:30 in 2017 to +9:00 in 2018: at the turn of the local year the clock skips
  // from 0:00 to 0:30, both standard time.
  WindowsZoneYear before, after;
  before.bias = -510;
  after.bias = -540;
  WindowsZone windows;
  windows.years[1601] = before;
  windows.years[2018] = after;
  ZoneRules zone(windows.source(), 2100);
  // Midnight at +8:30, which is where the year 2018 begins by the offset still in force.
  constexpr std::time_t kTurn = 1514734200;  // 2017-12-31 15:30 UTC
  ZoneTable table;
  zone.zone_table(table);
  ASSERT_EQ(1u, table.changes.size());
  EXPECT_EQ(kTurn, table.changes[0].at);
  EXPECT_EQ(30600, table.changes[0].before);
  EXPECT_EQ(32400, table.changes[0].after);
  // A skipped reading: the answer depends on the offset the search starts from.
  convert(zone, fields(2017, 6, 1, 12, 0));
  std::tm reading = fields(2018, 1, 1, 0, 15);
  // Read at +8:30, 0:15 is a quarter of an hour after the turn, when the clock already runs at
  // +9:00 and shows 0:45.
  EXPECT_EQ(kTurn + 900, zone.make_time(reading));
  EXPECT_EQ(0, reading.tm_hour);
  EXPECT_EQ(45, reading.tm_min);
  convert(zone, fields(2018, 6, 1, 12, 0));
  reading = fields(2018, 1, 1, 0, 15);
  // Read at +9:00, 0:15 is a quarter of an hour before the turn, when the clock still runs at
  // +8:30 and shows 23:45 on 31 December 2017.
  EXPECT_EQ(kTurn - 900, zone.make_time(reading));
  EXPECT_EQ(2017 - 1900, reading.tm_year);
  EXPECT_EQ(23, reading.tm_hour);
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
  WindowsZone windows;
  windows.years[1601] = plain;
  windows.years[2011] = all_year;
  // Without this entry the rules of 2011 would also be given for the years after it.
  windows.years[2012] = plain;
  ZoneRules zone(windows.source(), 2100);
  ZoneTable table;
  zone.zone_table(table);
  ASSERT_EQ(2u, table.changes.size());
  EXPECT_EQ(1293850800, table.changes[0].at);  // 2011-01-01 00:00 at -3:00
  // The end at 23:59:59.999 counts as the full midnight; dropping the milliseconds would put the
  // change a second early. As 2012 starts at -3:00 anyway, the turn of the year adds no third
  // change.
  EXPECT_EQ(1325383200, table.changes[1].at);  // 2012-01-01 00:00 at -2:00 is 23:00 at -3:00
  YearRules rules;
  WindowsZoneYear nonsense = all_year;
  // Weeks run from 1 to 5. Each bad value is put into a fresh copy of the valid year, so that it
  // alone can cause the refusal.
  nonsense.daylight_date = on_week(3, 6, 2);
  EXPECT_FALSE(rules_from_windows(nonsense, rules));
  nonsense = all_year;
  nonsense.bias = 27 * 60;
  EXPECT_FALSE(rules_from_windows(nonsense, rules));
}

// The fast catch-up over the zone's table gives what one conversion per interval gives.
void expect_same_catch_up(RulesPlatform& os, int row_index, int count, std::time_t start,
                          std::time_t now) {
  const IntervalRow& row = interval_table[row_index];
  Session session{os};
  std::tm origin = {};
  ASSERT_TRUE(os.local_time(start, origin));
  truncate_to_interval(origin, row);
  std::tm probe = origin;
  const std::time_t first = os.make_time(probe);
  // No interval is due yet, or the start cannot be converted, so there is nothing to catch up.
  if (first == -1 || first > now) return;
  // Run before each of the two ways, so that both start from the same remembered offset; otherwise
  // a repeated hour could come out differently for that reason alone. Both conversions work on
  // copies and leave the origin as it was.
  auto same_history = [&] {
    std::tm fixed = wall_clock(2001, 1, 15, 12, 0);
    os.make_time(fixed);
    std::tm history = origin;
    os.make_time(history);
  };
  std::tm by_steps = origin;
  std::time_t next_by_steps = first;
  same_history();
  const Outcome end = advance_past_by_steps(session, by_steps, row, count, next_by_steps, now);
  ZoneTable table;
  os.zone_table(table);
  std::tm quick = origin;
  std::time_t next_quick = first;
  same_history();
  const CatchUp result = catch_up(os, table, quick, row, count, next_quick, now);
  const std::string where = std::string(row.name) + " x" + std::to_string(count) + " from " +
                            std::to_string(start) + " to " + std::to_string(now);
  // Giving up is not accepted for these zones: the fast way must either reach an answer or fail
  // where the steps fail.
  ASSERT_NE(CatchUp::kCannotTell, result) << where;
  ASSERT_EQ(end.has_value(), result == CatchUp::kFailed) << where;
  // After a failure in both, the times reached are not compared.
  if (end) return;
  ASSERT_EQ(next_by_steps, next_quick) << where;
  ASSERT_EQ(by_steps.tm_hour, quick.tm_hour) << where;
  ASSERT_EQ(by_steps.tm_mday, quick.tm_mday) << where;
  ASSERT_EQ(by_steps.tm_wday, quick.tm_wday) << where;
  ASSERT_EQ(by_steps.tm_isdst, quick.tm_isdst) << where;
}

TEST(ZoneRulesCatchUp, AgreesWithStepByStepAroundChanges) {
  WindowsZoneYear before, after;
  before.bias = -510;
  after.bias = -540;
  WindowsZone windows;
  windows.years[1601] = before;
  windows.years[2018] = after;
  std::vector<std::pair<ZoneRules, std::vector<std::time_t>>> zones;
  zones.emplace_back(ZoneRules(posix("CET-1CEST,M3.5.0,M10.5.0/3")),
                     std::vector<std::time_t>{1711846800, 1729990800});
  // A zone that shifts by half an hour: it changes at 2:00 local time, 15:00 UTC at +11:00 in
  // April and 15:30 UTC at +10:30 in October.
  zones.emplace_back(ZoneRules(posix("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0")),
                     std::vector<std::time_t>{1712415600, 1728142200});
  zones.emplace_back(ZoneRules(windows.source(), 2100), std::vector<std::time_t>{1514734200});
  for (auto& [zone, changes] : zones) {
    RulesPlatform os(zone);
    for (int row_index = 0; row_index < kIntervalRows; ++row_index) {
      for (int count : {1, 3, 45}) {
        for (std::time_t at : changes) {
          // The starts lie more than two days, 25 hours and half an hour before the change; the
          // ends are the second before it, just under half an hour after, an hour after and more
          // than two days after. Intervals thus stop short of the change, land close to it or pass
          // over it.
          for (std::time_t start : {at - 200000, at - 90000, at - 1800}) {
            for (std::time_t now : {at - 1, at + 1799, at + 3600, at + 200000}) {
              expect_same_catch_up(os, row_index, count, start, now);
              // A fatal assertion leaves just the helper it is in, so the loops have to stop by
              // themselves.
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

TEST(ZoneRulesCatchUp, AYearsLongBacklogNeedsFewConversions) {
  RulesPlatform os(ZoneRules(posix("CET-1CEST,M3.5.0,M10.5.0/3")));
  os.now_ms = 1797946620000;  // 2026-12-22 14:37 in winter time
  // The next run was due on 2 January 1970, about thirty million minutes before now. One
  // conversion per interval would take that many; the limit below allows fewer than 400 for the
  // whole run.
  os.files["/state/min.qvn"] = "@min\n$\n#0:00;2/1/1970\n";
  ASSERT_EQ(0, run_with(os, {"/s", "@min"}));
  EXPECT_EQ("@min\n$\n#14:38;22/12/2026\n", os.files["/state/min.qvn"]);
  EXPECT_LT(os.conversions, 400);
}

}  // namespace
}  // namespace quorvin
