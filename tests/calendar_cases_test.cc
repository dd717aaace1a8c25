// The catch-up against one step at a time and over a years-long backlog, the HTTP date, and
// the calendar at its edges as a run writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calendar/catch_up.h"
#include "calendar/http_date.h"
#include "calendar/zone.h"
#include "platform/system.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"
#include "tests/calendar_support.h"
#include "tests/catch_up_check.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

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
