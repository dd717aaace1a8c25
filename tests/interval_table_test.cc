/*
 * Checks how an interval argument such as @2hours becomes a count, a table row and the text as
 * typed, or ends the run with a status. The helper gives each argument a new platform and session,
 * so the output and errors it returns belong to that one call. The tests cover accepted words,
 * words that fit no row or several, counts out of range, and the trace lines.
 */
#include "schedule/interval_table.h"

#include <gtest/gtest.h>

#include "tests/fake_platform.h"

namespace quorvin {
namespace {

struct Resolved {
  // Empty when the interval was accepted; otherwise the status to end with, 1 for a bad word and
  // 255 for a bad count.
  Outcome end;
  Interval interval;
  std::string out, err;
};

Resolved resolve(const char* argument, bool trace = false) {
  FakePlatform os;
  Session session{os};
  session.trace_flag = trace ? 1 : 0;
  Resolved r;
  r.end = resolve_interval(session, argument, r.interval);
  r.out = os.out;
  r.err = os.err;
  return r;
}

TEST(IntervalTable, ResolvesEveryWordAsTyped) {
  struct Case {
    const char* argument;
    const char* text;
    int count;
    int row;
  };
  // Rows 0 to 6 are Sunday to Saturday, then come day, minute, hour, week, month and year. A
  // missing word means day and a missing count 1, but the text stays as typed: @3 gives "3", count
  // 3, row 7.
  const Case cases[] = {
      {nullptr, "1d", 1, 7},       {"@", "1d", 1, 7},           {"@3", "3", 3, 7},
      {"@3days", "3days", 3, 7},   {"@5DAYS", "5DAYS", 5, 7},   {"@2d", "2d", 2, 7},
      {"@dx", "dx", 1, 7},         {"@2hour", "2hour", 2, 9},   {"@2h", "2h", 2, 9},
      {"@2hours", "2hours", 2, 9}, {"@minute", "minute", 1, 8}, {"@mi", "mi", 1, 8},
      {"@Tu", "Tu", 1, 2},         {"@tues", "tues", 1, 2},     {"@TUESDAY", "TUESDAY", 1, 2},
      {"@2tues", "2tues", 2, 2},   {"@Th", "Th", 1, 4},         {"@f", "f", 1, 5},
      {"@Sa", "Sa", 1, 6},         {"@Su", "Su", 1, 0},         {"@Mond", "Mond", 1, 1},
      {"@Monday", "Monday", 1, 1}, {"@monday", "monday", 1, 1}, {"@mont", "mont", 1, 11},
      {"@wed", "wed", 1, 3},       {"@wee", "wee", 1, 10},      {"@yearly", "yearly", 1, 12},
      {"@y", "y", 1, 12},          {"@1day", "1day", 1, 7},     {"@32767min", "32767min", 32767, 8},
      {"@007d", "007d", 7, 7},
  };
  for (const Case& c : cases) {
    Resolved r = resolve(c.argument);
    SCOPED_TRACE(c.argument ? c.argument : "(none)");
    ASSERT_FALSE(r.end);
    EXPECT_EQ(c.text, r.interval.text);
    EXPECT_EQ(c.count, r.interval.count);
    EXPECT_EQ(c.row, r.interval.row_index);
    EXPECT_EQ("", r.err);
  }
}

TEST(IntervalTable, UnknownOrAmbiguousWordsEndWithStatusOne) {
  // "mon" begins both Monday and month, so it is refused, while the longer "mond" and "mont" above
  // each fit one row.
  for (const char* argument :
       {"@m", "@mo", "@mon", "@T", "@S", "@w", "@We", "@x", "@3x", "@Tx", "@Wx"}) {
    Resolved r = resolve(argument);
    // An empty end turns into -1, which is no expected status, so a word wrongly accepted fails
    // here.
    EXPECT_EQ(1, r.end.value_or(-1)) << argument;
    EXPECT_EQ(std::string("Error in ") + argument +
                  ": Time interval parameter either not recognised or too short to be unique\n",
              r.err);
  }
}

TEST(IntervalTable, CountsOutsideOneTo32767AreRefused) {
  for (const char* argument :
       {"@0day", "@0", "@32768min", "@99999999999999999999999d",
        // past 16 and 32 bits, 19 digits, past 64 bits: 1 if wrapped
        "@65537min", "@4294967297min", "@9223372036854775807min", "@18446744073709551617min"}) {
    Resolved r = resolve(argument);
    EXPECT_EQ(255, r.end.value_or(-1)) << argument;
    EXPECT_EQ(
        std::string("Error in ") + argument + ": Time interval count must be from 1 to 32767\n",
        r.err);
  }
}

TEST(IntervalTable, TraceNamesCountUnitAndRow) {
  EXPECT_EQ("Param: Cnt is 3 and interval d\nParam: 3 is entry 7; Cnt 3\n",
            resolve("@3", true).out);
  EXPECT_EQ("Param: Cnt is 2 and interval tues\nParam: 2tues is entry 2; Cnt 2\n",
            resolve("@2tues", true).out);
  // The first line comes before the word is matched.
  Resolved unknown = resolve("@mo", true);
  EXPECT_EQ("Param: Cnt is 1 and interval mo\n", unknown.out);
  EXPECT_EQ("", resolve("@day").out);
}

}  // namespace
}  // namespace quorvin
