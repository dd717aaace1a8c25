#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include "control/control_file.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

struct When {
  int year, month, day, hour, minute, second = 0;
};

struct Plan {
  bool due = false;
  Outcome end;
  std::string next;  // the date display of the next run
  std::string err;
  FakePlatform os;  // where the run left its record, for later runs
};

// The date display at the end of the line that begins with `lead` in `out`, or "".
std::string shown_after(const std::string& out, const std::string& lead) {
  const size_t at = out.find(lead);
  if (at == std::string::npos) return "";
  const size_t from = at + lead.size();
  return out.substr(from, out.find('\n', from) - from);
}

// What a run at `now` decides for `interval`, with an optional first time and an optional
// stored "#" line: the real run sequence, with a control file that holds no action.
Plan plan(When now, const char* interval, const char* first_time = nullptr,
          const char* stored = nullptr) {
  Plan p;
  p.os.set_local_time(now.year, now.month, now.day, now.hour, now.minute, now.second);
  const std::string text = interval + 1;
  if (stored != nullptr) {
    p.os.files[default_control_file_name(p.os.state_dir, text)] =
        "@" + text + "\n$\n" + stored + "\n";
  }
  std::vector<std::string> args = {interval};
  if (first_time != nullptr) args.push_back(first_time);
  const int status = run_with(p.os, args);
  const std::string not_due =
      shown_after(p.os.out, "No run this time - next run time is on or after ");
  p.due = status != kNotRun && not_due.empty();
  if (status == kError) p.end = kError;
  p.next = p.due ? shown_after(p.os.out, "Next run time is on or after ") : not_due;
  p.err = p.os.err;
  return p;
}

class ScheduleTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(ScheduleTest, WorkedExamplesFromTuesdaySecondOfJuly) {
  const When tuesday{2024, 7, 2, 14, 37, 25};
  const std::pair<const char*, const char*> cases[] = {
      {"@min", "14:38 on Tue 2 Jul 2024"},   {"@hour", "15:00 on Tue 2 Jul 2024"},
      {"@2hour", "16:00 on Tue 2 Jul 2024"}, {"@day", "0:00 on Wed 3 Jul 2024"},
      {"@3days", "0:00 on Fri 5 Jul 2024"},  {"@Tues", "0:00 on Tue 9 Jul 2024"},
      {"@month", "0:00 on Thu 1 Aug 2024"},  {"@year", "0:00 on Wed 1 Jan 2025"},
      {"@week", "0:00 on Sun 7 Jul 2024"},   {"@45min", "15:22 on Tue 2 Jul 2024"},
  };
  for (const auto& [interval, next] : cases) {
    Plan p = plan(tuesday, interval);
    EXPECT_TRUE(p.due) << interval;
    EXPECT_FALSE(p.end) << interval;
    EXPECT_EQ(next, p.next) << interval;
  }
}

TEST_F(ScheduleTest, WeekdaysAimAtTheNextSuchDay) {
  EXPECT_EQ("0:00 on Tue 2 Jul 2024", plan({2024, 7, 1, 9, 0}, "@Tues").next);
  EXPECT_EQ("0:00 on Tue 16 Jul 2024", plan({2024, 7, 3, 9, 0}, "@2tues").next);
  EXPECT_EQ("0:00 on Sun 7 Jul 2024", plan({2024, 7, 3, 9, 0}, "@week").next);
  // A stored Tuesday two weeks back steps to the first Tuesday after now.
  EXPECT_EQ("0:00 on Tue 9 Jul 2024",
            plan({2024, 7, 4, 9, 0}, "@Tues", nullptr, "#0:00;18/6/2024").next);
}

TEST_F(ScheduleTest, FirstTimeKeepsTheFieldsItDoesNotGive) {
  Plan behind = plan({2024, 7, 10, 9, 0}, "@Month", "#12:00/5");
  EXPECT_TRUE(behind.due);
  EXPECT_EQ("12:00 on Mon 5 Aug 2024", behind.next);

  Plan ahead = plan({2024, 7, 3, 9, 0}, "@Month", "#12:00/5");
  EXPECT_FALSE(ahead.due);
  EXPECT_EQ("12:00 on Fri 5 Jul 2024", ahead.next);

  // Only the hour is read; the minute stays cleared.
  Plan seven = plan({2024, 7, 2, 6, 0}, "@day", "#7");
  EXPECT_FALSE(seven.due);
  EXPECT_EQ("7:00 on Tue 2 Jul 2024", seven.next);
}

TEST_F(ScheduleTest, YearRuleForTwoDigitAndFullYears) {
  struct Case {
    const char* first_time;
    int year_field;
  };
  const Case cases[] = {{"#12:30/2/7/96", 96}, {"#0:00/1/1/05", 105},    {"#0:00/1/1/79", 179},
                        {"#0:00/1/1/80", 80},  {"#0:00/1/1/99", 99},     {"#0:00/1/1/2040", 140},
                        {"#0:00/1/1/1901", 1}, {"#0:00/1/1/1900", 1900}, {"#0:00/1/1/-5", 95}};
  for (const Case& c : cases) {
    FakePlatform os;
    Session session{os};
    std::tm fields = wall_clock(2024, 1, 1, 0, 0);
    apply_first_time(session, fields, c.first_time);
    EXPECT_EQ(c.year_field, fields.tm_year) << c.first_time;
  }
  FakePlatform os;
  Session session{os};
  std::tm fields = {};
  fields.tm_year = 124;
  EXPECT_NE(-1, apply_first_time(session, fields, "#12:30/2/7/96"));
  EXPECT_EQ(12, fields.tm_hour);
  EXPECT_EQ(30, fields.tm_min);
  EXPECT_EQ(2, fields.tm_mday);
  EXPECT_EQ(6, fields.tm_mon);
}

TEST_F(ScheduleTest, FirstTimeReaderStopsAtTheFirstElementThatDoesNotFit) {
  struct Case {
    const char* text;
    int hour, minute, day, month;  // month 1 to 12
  };
  // Start: 5:06 on 7 August.
  const Case cases[] = {
      {"#9", 9, 6, 7, 8},
      {"#9:", 9, 6, 7, 8},
      {"#9:30x5", 9, 30, 5, 8},                  // any one character separates
      {"#9:3012", 9, 3012, 7, 8},                // the conversion carries the minutes
      {"# 9: 15/ 3", 9, 15, 3, 8},               // white space before a number
      {"#+9:-1", 9, -1, 7, 8},                   // signs; conversion normalises afterwards
      {"#9::15", 9, 6, 7, 8},                    // ":" where a number belongs ends the reading
      {"#99999999999:15", 5, 6, 7, 8},           // too big for an int: nothing more is read
      {"#99999999999999999999:15", 5, 6, 7, 8},  // and too big for 64 bits
      {"#", 5, 6, 7, 8},
      {"x9", 5, 6, 7, 8},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    Session session{os};
    std::tm fields = wall_clock(2024, 8, 7, 5, 6, 42);
    const std::time_t result = apply_first_time(session, fields, c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(0, fields.tm_sec);
    ASSERT_NE(-1, result);
    std::tm expected = wall_clock(2024, c.month, c.day, c.hour, c.minute);
    EXPECT_EQ(session.zone().instant_of(expected), result);
  }
}

TEST_F(ScheduleTest, FirstTimeNumbersAreReadUpToTheRangeOfAnInt) {
  struct Case {
    const char* text;
    int year, month, day, hour, minute;  // month 1 to 12
  };
  // Start: 5:06 on 7 August 2024. A number past the range of an int ends the reading.
  const Case cases[] = {
      {"#9:2147483647", 2024, 8, 7, 9, 2147483647},
      {"#9:-2147483648;7/8/6108", 6108, 8, 7, 9, -2147483648},
      {"#9:2147483648;3", 2024, 8, 7, 9, 6},
      {"#9:-2147483649;3", 2024, 8, 7, 9, 6},
      // Past 32 bits, 19 digits, past 64 bits: 1 or -1 if the value had wrapped.
      {"#9:4294967297;3", 2024, 8, 7, 9, 6},
      {"#9:-4294967297;3", 2024, 8, 7, 9, 6},
      {"#9:9223372036854775807;3", 2024, 8, 7, 9, 6},
      {"#9:18446744073709551617;3", 2024, 8, 7, 9, 6},
  };
  FakePlatform os;
  Session session{os};
  for (const Case& c : cases) {
    std::tm start = wall_clock(2024, 8, 7, 5, 6, 42);
    std::tm read = wall_clock(c.year, c.month, c.day, c.hour, c.minute);
    const std::time_t expected = session.zone().instant_of(read);
    ASSERT_NE(-1, expected) << c.text;
    EXPECT_EQ(expected, apply_first_time(session, start, c.text)) << c.text;
  }
}

TEST_F(ScheduleTest, MonthStepFromThe31stCarriesIntoMarch) {
  Plan p = plan({2023, 1, 31, 9, 0}, "@month", nullptr, "#0:00;31/1/2023");
  EXPECT_EQ("0:00 on Fri 3 Mar 2023", p.next);
  // Later steps go on from 3 March.
  Plan later = plan({2023, 3, 10, 9, 0}, "@month", nullptr, "#0:00;31/1/2023");
  EXPECT_EQ("0:00 on Mon 3 Apr 2023", later.next);
}

TEST_F(ScheduleTest, TimesPast2038AndUpToTheYear9999) {
  EXPECT_EQ("0:00 on Sun 1 Jan 2040", plan({2039, 12, 31, 22, 0}, "@day").next);
  EXPECT_EQ("0:00 on Wed 1 Dec 9999", plan({9999, 11, 20, 8, 0}, "@month").next);
  Plan beyond = plan({9999, 12, 31, 8, 0}, "@day");
  EXPECT_EQ(255, beyond.end.value_or(-1));
  EXPECT_EQ("Addition of time interval failed\n", beyond.err);
  // Also where the catch-up skips whole periods at once to get there, in a zone whose
  // offset never changes.
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "UTC0"}) {
    ScopedZone scoped(zone);
    Plan skipped = plan({9990, 1, 1, 8, 0}, "@20000day", nullptr, "#0:00;1/1/9900");
    EXPECT_EQ(255, skipped.end.value_or(-1)) << zone << skipped.next;
    EXPECT_EQ("Addition of time interval failed\n", skipped.err) << zone;
  }
}

TEST_F(ScheduleTest, TimesBefore1970CannotBeRepresented) {
  // A first time long before 1970 with a short step must fail at once, not step for ages.
  Plan p = plan({2024, 7, 2, 9, 0}, "@min", "#0:00/1/1/1901");
  EXPECT_TRUE(p.due);
  EXPECT_EQ(255, p.end.value_or(-1));
  EXPECT_EQ("Addition of time interval failed\n", p.err);
}

TEST_F(ScheduleTest, LargestCountsDoNotOverflow) {
  Plan weeks = plan({2024, 7, 2, 9, 0}, "@32767tues");
  EXPECT_FALSE(weeks.end);
  EXPECT_EQ("0:00 on Tue 29 Jun 2652", weeks.next);
  Plan years = plan({2024, 7, 2, 9, 0}, "@32767y");
  EXPECT_EQ(255, years.end.value_or(-1));
  // Fields far out of range from a first time fail cleanly.
  Plan huge = plan({2024, 7, 2, 9, 0}, "@32767tues", "#2147483647:2147483647/2147483647");
  EXPECT_EQ(255, huge.end.value_or(-1));
}

TEST(ScheduleDaylightSaving, MonthAndDayKeepTheWallClock) {
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    ScopedZone scoped(zone);
    SCOPED_TRACE(zone);
    EXPECT_EQ("0:00 on Fri 1 Nov 2024",
              plan({2024, 10, 15, 9, 0}, "@month", nullptr, "#0:00;1/10/2024").next);
    // Across the spring and the autumn changes @day stays at midnight.
    EXPECT_EQ("0:00 on Tue 2 Apr 2024",
              plan({2024, 4, 1, 9, 0}, "@day", nullptr, "#0:00;28/2/2024").next);
    EXPECT_EQ("0:00 on Mon 18 Nov 2024",
              plan({2024, 11, 17, 9, 0}, "@day", nullptr, "#0:00;1/10/2024").next);
  }
}

TEST(ScheduleDaylightSaving, HoursAcrossTheGapAndTheRepeat) {
  ScopedZone scoped("CET-1CEST,M3.5.0,M10.5.0/3");
  // Spring: 2:00 does not exist on 31 March 2024; the step lands on 3:00 summer time.
  Plan spring = plan({2024, 3, 31, 3, 10}, "@hour", nullptr, "#1:00;31/3/2024");
  EXPECT_EQ("4:00 on Sun 31 Mar 2024", spring.next);
  // Autumn: 2:00 comes twice on 27 October 2024. Every hourly run in between finds the
  // next due time within two real hours, never in the past.
  FakePlatform os;
  os.set_local_time(2024, 10, 27, 0, 0);
  const std::time_t start = os.now();
  for (int quarter = 0; quarter < 16; ++quarter) {
    const std::time_t clock = start + quarter * 900;
    std::tm local = {};
    Zone(os.local_zone()).local_time(clock, local);
    Plan p =
        plan({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min},
             "@hour", nullptr, "#0:00;27/10/2024");
    SCOPED_TRACE(quarter);
    EXPECT_FALSE(p.end);
    EXPECT_TRUE(p.due);
    // What it recorded: not due at once, due two real hours later.
    EXPECT_EQ(kNotRun, run_with(p.os, {"/s", "@hour"}));
    p.os.now_ms = (static_cast<std::int64_t>(clock) + 7200) * 1000;
    EXPECT_EQ(kRan, run_with(p.os, {"/s", "@hour"}));
  }
}

}  // namespace
}  // namespace quorvin

namespace quorvin {
namespace {

TEST(ScheduleClockJumps, AGapThatConvertsBackwardsStillMovesOn) {
  // On 14 April 2024 Casablanca's clock jumps from 2:00 to 3:00, and the conversion
  // turns 2:00 back into 1:00: one conversion per step alone would never get past it.
  if (!zone_files_available()) GTEST_SKIP() << "no compiled zone files here";
  ScopedZone scoped("Africa/Casablanca");
  Plan hour = plan({2024, 4, 14, 1, 30}, "@hour", nullptr, "#1:00;14/4/2024");
  EXPECT_FALSE(hour.end);
  EXPECT_EQ("3:00 on Sun 14 Apr 2024", hour.next);
  Plan minutes = plan({2024, 4, 14, 1, 50}, "@45min", nullptr, "#1:40;14/4/2024");
  EXPECT_EQ("3:25 on Sun 14 Apr 2024", minutes.next);
}

}  // namespace
}  // namespace quorvin
