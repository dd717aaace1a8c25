// The hour the clock shows twice, run through with a fake clock: every interval runs its
// action once, whichever pass of the hour a run falls in, and the stored next time says
// which of the two readings it means.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/session.h"
#include "calendar/zone.h"
#include "schedule/schedule.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

struct ZoneCase {
  const char* name;
  const char* rule;  // the same zone as a rule string, for every platform
  const char* file;  // its compiled zone file, where the system has them
};

// North and south, a half-hour change (Lord Howe), and a zone whose change is at 1:00 UTC.
const ZoneCase kZones[] = {
    {"New York", "EST5EDT,M3.2.0,M11.1.0", "America/New_York"},
    {"Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
    {"London", "GMT0BST,M3.5.0/1,M10.5.0", "Europe/London"},
    {"Lord Howe", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "Australia/Lord_Howe"},
    {"Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"},
};

struct IntervalCase {
  const char* interval;
  std::int64_t length;  // seconds on the wall clock
};

const IntervalCase kIntervals[] = {
    {"@min", 60}, {"@10min", 600}, {"@30min", 1800}, {"@hour", 3600}, {"@day", 86400}};

// The descriptions of a zone case to try: its rule string, and its file when there is one.
std::vector<ZoneDescription> descriptions(const ZoneCase& zone) {
  std::vector<ZoneDescription> found = {ZoneDescription{zone.rule, {}, {}, 0}};
  if (zone_files_available()) {
    ScopedZone scoped(zone.file);
    found.push_back(host_system().clock.local_zone());
  }
  return found;
}

// The first instant of 2024 from which the clock goes back, or nothing when the zone as
// read has no such instant that year (a fault of the reading, which the test then names).
std::optional<std::int64_t> first_repeat(Zone& zone) {
  constexpr std::int64_t kEndOf2024 = 1735689600;
  std::int64_t t = 1704067200;  // 2024-01-01 00:00 UTC
  while (t < kEndOf2024) {
    std::int64_t end = 0;
    const std::int32_t before = zone.period_at(t, end).wall_offset;
    if (end <= t) return std::nullopt;
    if (zone.period_at(end, t).wall_offset < before) return end;
    t = end;
  }
  return std::nullopt;
}

// The instant the stored record names, read back as a run reads it.
std::int64_t stored_next(FakePlatform& os, const std::string& record) {
  Session session(os);
  std::tm fields = {};
  const std::string line = record.substr(record.find('#'));
  return apply_first_time(session, fields, line.substr(0, line.find('\n')));
}

// Calls from `start` to `end`, three or more per interval, and
// on until there have been runs in two intervals: each runs exactly when the time the last
// run stored has come, and that time is one interval on the clock ahead.
void run_through(const ZoneDescription& description, const IntervalCase& interval,
                 std::int64_t start, std::int64_t end) {
  end = std::max(end, start + 2 * interval.length + 3600);
  const std::int64_t poll = std::clamp<std::int64_t>(interval.length / 3, 20, 600);
  FakePlatform os;
  os.zone = description;
  const std::string file = "/state/" + std::string(interval.interval + 1) + ".qvn";
  std::int64_t promised = -1;  // the next time the last run stored
  int runs = 0;
  for (std::int64_t now = start; now <= end; now += poll) {
    os.now_ms = now * 1000;
    const std::size_t commands = os.commands.size();
    const int status = run_with(os, {"/s", interval.interval, "echo", "RAN"});
    ASSERT_TRUE(status == 0 || status == 1) << now;
    ASSERT_EQ(status == 0 ? commands + 1 : commands, os.commands.size()) << now;
    if (status == 1) {
      ASSERT_NE(-1, promised) << now;
      ASSERT_LT(now, promised) << now;
      continue;
    }
    if (promised != -1) {
      ASSERT_GE(now, promised) << now;
    }
    ++runs;
    promised = stored_next(os, os.files[file]);
    // An hour more at most, where the hour ahead is shown twice.
    ASSERT_GT(promised, now);
    ASSERT_LE(promised, now + interval.length + 3600) << now;
  }
  EXPECT_GT(runs, 1);
}

TEST(RepeatedHour, EveryIntervalRunsOnceThroughBothPasses) {
  for (const ZoneCase& zone_case : kZones) {
    for (const ZoneDescription& description : descriptions(zone_case)) {
      Zone zone(description);
      const std::optional<std::int64_t> found = first_repeat(zone);
      ASSERT_TRUE(found) << zone_case.name << " as read has no hour repeated in 2024";
      const std::int64_t repeat = *found;
      for (const IntervalCase& interval : kIntervals) {
        // A first run before the change, in the first pass and in the second.
        for (const std::int64_t start : {repeat - 3 * 3600, repeat - 1800, repeat + 1800}) {
          SCOPED_TRACE(std::string(zone_case.name) + (description.file ? " file " : " rule ") +
                       interval.interval + " from " + std::to_string(start));
          run_through(description, interval, start, repeat + 3 * 3600);
        }
      }
    }
  }
}

TEST(RepeatedHour, TheNewYorkCallsThirtySecondsApartRunOnce) {
  // 1:30:20 and 1:30:50 in the second pass of 1:00 to 2:00 on 3 November 2024.
  FakePlatform os;
  os.zone = ZoneDescription{"EST5EDT,M3.2.0,M11.1.0", {}, {}, 0};
  for (const std::int64_t now : {1730615420, 1730615450}) {
    os.now_ms = now * 1000;
    run_with(os, {"/s", "/iny.qvn", "@min", "echo", "RAN"});
  }
  EXPECT_EQ(1u, os.commands.size());
  EXPECT_EQ("@min\n$echo RAN \n#1:31;3/11/2024 -0500\n", control_lines(os.files["ny.qvn"]));
}

// A stored time line and the instant a run reads it as.
struct MarkCase {
  const char* line;
  std::int64_t instant;
};

// In the zone `rule`, whose clock shows 2:30 on 25 October 2026 first at `summer`: each
// line reads as its instant, and a run half an hour before `summer` stores `mark` on its
// next time, which is then not due until `summer` itself.
void expect_marks(const char* rule, std::int64_t summer, const std::vector<MarkCase>& cases,
                  const std::string& mark) {
  FakePlatform os;
  os.zone = ZoneDescription{rule, {}, {}, 0};
  for (const MarkCase& c : cases) {
    Session session(os);
    std::tm fields = {};
    EXPECT_EQ(c.instant, apply_first_time(session, fields, c.line)) << c.line;
  }

  // Written in the first pass and read back there: not due until 2:30 summer time.
  os.now_ms = (summer - 30 * 60) * 1000;
  ASSERT_EQ(0, run_with(os, {"/s", "/ib.qvn", "@30min", "echo", "RAN"}));
  EXPECT_EQ("@30min\n$echo RAN \n#2:30;25/10/2026 " + mark + "\n",
            control_lines(os.files["b.qvn"]));
  os.now_ms = (summer - 1) * 1000;
  EXPECT_EQ(1, run_with(os, {"/s", "/ib.qvn", "@30min", "echo", "RAN"}));
  os.now_ms = summer * 1000;
  EXPECT_EQ(0, run_with(os, {"/s", "/ib.qvn", "@30min", "echo", "RAN"}));
  // A reading the clock shows once carries no mark.
  EXPECT_EQ("@30min\n$echo RAN \n#3:00;25/10/2026\n", control_lines(os.files["b.qvn"]));
}

TEST(RepeatedHour, TheMarkSaysWhichReadingAndItsAbsenceMeansTheLater) {
  // 2:30 on 25 October 2026 comes at 0:30 UTC (summer time) and at 1:30 UTC.
  const std::int64_t summer = 1792888200, winter = summer + 3600;
  expect_marks("CET-1CEST,M3.5.0,M10.5.0/3", summer,
               {
                   {"#2:30;25/10/2026 +0200", summer},
                   {"#2:30;25/10/2026 +0100", winter},
                   {"#2:30;25/10/2026", winter},
                   {"#2:30;25/10/2026 +0300", winter},
                   {"#2:30;25/10/2026 +02", winter},
                   {"#2:30;25/10/2026 -0200 x", winter},
                   {"#12:30;25/10/2026 +0200", summer + 11 * 3600},  // shown once: no choice
               },
               "+0200");
}

TEST(RepeatedHour, AnOffsetWithSecondsIsMarkedAndReadToTheSecond) {
  // 2:30 on 25 October 2026 comes at 0:59:30 UTC (summer time) and at 1:59:30 UTC.
  const std::int64_t summer = 1792889970, winter = summer + 3600;
  expect_marks("XXX-0:30:30YYY-1:30:30,M3.5.0,M10.5.0/3", summer,
               {
                   {"#2:30;25/10/2026 +013030", summer},
                   {"#2:30;25/10/2026 +003030", winter},
                   {"#2:30;25/10/2026 +0130", winter},  // an offset the zone never has
                   {"#2:30;25/10/2026 +013031", winter},
               },
               "+013030");
}

}  // namespace
}  // namespace quorvin
