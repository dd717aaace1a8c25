// The stepping that takes many intervals at once must agree exactly with one conversion
// per interval, in every zone. QUORVIN_FULL_SWEEP=1 runs every zone and every change of
// offset from 1970 to 2037; without it a fixed sample runs.
#include "schedule/catch_up.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>

#include "platform/platform_posix.h"
#include "platform/zone_file.h"
#include "schedule/schedule.h"
#include "tests/fake_platform.h"
#include "tests/temp_dir.h"

namespace quorvin {

void PrintTo(CatchUp result, std::ostream* out) {
  *out << (result == CatchUp::kDone     ? "done"
           : result == CatchUp::kFailed ? "failed"
                                        : "cannot tell");
}

namespace {

// The first seconds of some years, UTC.
constexpr std::int64_t k1800 = -5364662400;
constexpr std::int64_t k1970 = 0;
constexpr std::int64_t k2000 = 946684800;
constexpr std::int64_t k2038 = 2145916800;
constexpr std::int64_t k10000 = 253402300800;

bool full_sweep() {
  const char* value = ::getenv("QUORVIN_FULL_SWEEP");
  return value != nullptr && std::string(value) == "1";
}

std::vector<std::string> all_zones() {
  std::vector<std::string> zones;
  const std::filesystem::path root = "/usr/share/zoneinfo";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    char magic[4] = {};
    std::ifstream(entry.path(), std::ios::binary).read(magic, 4);
    if (std::string(magic, 4) == "TZif") {
      zones.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  std::sort(zones.begin(), zones.end());
  return zones;
}

std::vector<std::string> zones_to_check() {
  if (full_sweep()) return all_zones();
  std::vector<std::string> zones = {"Europe/Berlin",
                                    "America/New_York",
                                    "Australia/Lord_Howe",
                                    "Pacific/Apia",
                                    "America/Sao_Paulo",
                                    "Asia/Gaza",
                                    "Africa/Casablanca",
                                    "Antarctica/Troll",
                                    "Pacific/Chatham",
                                    "Europe/Moscow",
                                    "America/St_Johns",
                                    "Asia/Kolkata",
                                    "UTC",
                                    "Pacific/Kiritimati",
                                    "right/Europe/Berlin"};
  const std::vector<std::string> every = all_zones();
  for (size_t i = 0; i < every.size(); i += 97) zones.push_back(every[i]);
  return zones;
}

// A representative length of one interval, for placing start times.
std::int64_t interval_seconds(const IntervalRow& row, int count) {
  const std::int64_t days =
      row.add_days + 30 * row.add_months + 365 * row.add_years + (row.weekday_target != 0 ? 7 : 0);
  return (days * 86400 + row.add_hours * 3600 + row.add_minutes * 60) * count;
}

struct Checked {
  int cases = 0;
  int fast = 0;  // cases where the arithmetic path answered
};

// Compares the two ways from a run at `start` (truncated as a run does) up to `now`.
void compare(PosixPlatform& os, const ZoneTable* table, int row_index, int count,
             std::int64_t start, std::int64_t now, Checked& checked) {
  const IntervalRow& row = interval_table[row_index];
  Session session{os};
  std::tm origin = {};
  const std::time_t start_time = start;
  if (!os.local_time(start_time, origin)) return;
  truncate_to_interval(origin, row);
  std::tm probe = origin;
  const std::time_t first = os.make_time(probe);
  if (first == -1 || first > now) return;

  // Where a reading comes twice the conversion answers from its previous result, so both
  // ways start from the same history: a fixed reading, then the run's own conversion.
  auto same_history = [&] {
    std::tm fixed = {};
    fixed.tm_year = 101;
    fixed.tm_mday = 15;
    fixed.tm_hour = 12;
    os.make_time(fixed);
    std::tm history = origin;
    os.make_time(history);
  };
  std::tm by_steps = origin;
  std::time_t next_by_steps = first;
  same_history();
  testing::internal::CaptureStderr();
  const Outcome end = advance_past_by_steps(session, by_steps, row, count, next_by_steps, now);
  testing::internal::GetCapturedStderr();

  std::tm quick = origin;
  std::time_t next_quick = first;
  same_history();
  const CatchUp result =
      table ? catch_up(os, *table, quick, row, count, next_quick, now) : CatchUp::kCannotTell;
  ++checked.cases;
  if (result == CatchUp::kCannotTell) {
    ASSERT_EQ(nullptr, table) << "the arithmetic gave up where the zone is known";
    return;
  }
  ++checked.fast;
  const std::string where = std::string(row.name) + " x" + std::to_string(count) + " from " +
                            std::to_string(start) + " to " + std::to_string(now);
  ASSERT_EQ(end.has_value(), result == CatchUp::kFailed) << where;
  if (end) return;
  ASSERT_EQ(next_by_steps, next_quick) << where;
  ASSERT_EQ(by_steps.tm_min, quick.tm_min) << where;
  ASSERT_EQ(by_steps.tm_hour, quick.tm_hour) << where;
  ASSERT_EQ(by_steps.tm_mday, quick.tm_mday) << where;
  ASSERT_EQ(by_steps.tm_mon, quick.tm_mon) << where;
  ASSERT_EQ(by_steps.tm_year, quick.tm_year) << where;
  ASSERT_EQ(by_steps.tm_wday, quick.tm_wday) << where;
  ASSERT_EQ(by_steps.tm_yday, quick.tm_yday) << where;
  ASSERT_EQ(by_steps.tm_isdst, quick.tm_isdst) << where;
}

TEST(CatchUp, AgreesWithStepByStepAroundEveryChangeOfOffset) {
  Checked checked;
  int zones_with_table = 0;
  for (const std::string& zone_name : zones_to_check()) {
    ScopedZone zone(zone_name.c_str());
    PosixPlatform os;
    ZoneTable table;
    const bool known = os.zone_table(table);
    SCOPED_TRACE(zone_name);
    // Only zones with leap seconds have no exact table.
    EXPECT_EQ(zone_name.rfind("right/", 0) != 0, known);
    zones_with_table += known;

    std::vector<std::int64_t> changes;
    for (const ZoneTable::Change& change : table.changes) {
      if (change.at > k1970 + 86400 && change.at < k2038 && change.before != change.after) {
        changes.push_back(change.at);
        // The table must say what the C library says.
        std::tm before = {}, after = {};
        const std::time_t just_before = change.at - 1, at = change.at;
        os.local_time(just_before, before);
        os.local_time(at, after);
        ASSERT_EQ(change.before, before.tm_gmtoff) << change.at;
        ASSERT_EQ(change.after, after.tm_gmtoff) << change.at;
      }
    }
    if (!known) {
      // Leap-second zones: changes of the plain zone, stepped one at a time.
      changes = {1711846800, 1729990800};
    }
    if (!full_sweep() && changes.size() > 4) {
      std::vector<std::int64_t> sample;
      for (size_t i = 0; i < 4; ++i) sample.push_back(changes[i * (changes.size() - 1) / 3]);
      changes = sample;
    }
    if (changes.empty()) changes = {1719923845};  // a zone with one offset: any time

    for (int row_index = 0; row_index < kIntervalRows; ++row_index) {
      for (int count : {1, 2, 7, 45}) {
        const std::int64_t step = interval_seconds(interval_table[row_index], count);
        for (std::int64_t at : changes) {
          for (std::int64_t start : {at - 40 * step, at - 3 * step, at - 1800}) {
            for (std::int64_t now : {at - 3601, at - 1, at + 1799, at + 3600, at + 2 * step}) {
              compare(os, known ? &table : nullptr, row_index, count, start, now, checked);
              if (HasFatalFailure()) return;
            }
          }
        }
        // A long backlog across many changes, where one step per interval stays cheap.
        if (k2038 / step < 40000) {
          compare(os, known ? &table : nullptr, row_index, count, k1970 + 86400 * 2,
                  changes.back() + 12345, checked);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(checked.fast, checked.cases / 2);
  std::printf("zones %zu (with tables %d), cases %d, answered by arithmetic %d\n",
              zones_to_check().size(), zones_with_table, checked.cases, checked.fast);
}

TEST(CatchUp, AgreesWithStepByStepAcrossTheEndOf32BitTime) {
  constexpr std::int64_t kEnd32 = INT32_MAX;  // 2038-01-19 03:14:07 UTC
  Checked checked;
  for (const char* zone_name : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC0"}) {
    ScopedZone zone(zone_name);
    PosixPlatform os;
    ZoneTable table;
    ASSERT_TRUE(os.zone_table(table)) << zone_name;
    for (int row_index = 0; row_index < kIntervalRows; ++row_index) {
      for (int count : {1, 7}) {
        const std::int64_t step = interval_seconds(interval_table[row_index], count);
        for (std::int64_t start : {kEnd32 - 3 * step, kEnd32 - 400 * 86400}) {
          if ((kEnd32 - start) / step > 40000) continue;
          compare(os, &table, row_index, count, start, kEnd32 + 2 * step, checked);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  EXPECT_GT(checked.fast, checked.cases / 2);
}

TEST(CatchUp, AYearsLongBacklogNeedsFewConversions) {
  for (const char* zone_name : {"Europe/Berlin", "UTC0", "America/New_York"}) {
    ScopedZone zone(zone_name);
    FakePlatform os;
    os.set_local_time(2026, 12, 22, 14, 37);
    os.files["/state/min.qvn"] = "@min\n$\n#0:00;2/1/1970\n";
    ASSERT_EQ(0, run_with(os, {"/s", "@min"}));
    EXPECT_EQ("@min\n$\n#14:38;22/12/2026\n", os.files["/state/min.qvn"]) << zone_name;
    // 29 million minutes, converted only near the changes of offset.
    EXPECT_LT(os.conversions, 400) << zone_name;
  }
}

TEST(WallClock, FieldsAndSecondsRoundTrip) {
  for (std::int64_t seconds : {0LL, 86399LL, -1LL, 951782400LL, 253402300799LL, 1719923845LL}) {
    std::tm fields = {};
    wall_fields(seconds, fields);
    EXPECT_EQ(seconds, wall_seconds(fields));
    std::tm real = {};
    const std::time_t t = seconds;
    ::gmtime_r(&t, &real);
    EXPECT_EQ(real.tm_wday, fields.tm_wday) << seconds;
    EXPECT_EQ(real.tm_yday, fields.tm_yday) << seconds;
    EXPECT_EQ(real.tm_mday, fields.tm_mday) << seconds;
  }
  std::tm unnormalised = {};
  unnormalised.tm_year = 123;
  unnormalised.tm_mon = 1;
  unnormalised.tm_mday = 31;  // 31 February 2023 is 3 March
  std::tm march = {};
  march.tm_year = 123;
  march.tm_mon = 2;
  march.tm_mday = 3;
  EXPECT_EQ(wall_seconds(march), wall_seconds(unnormalised));
}

// A compiled zone file (version 2) with `changes` (time, index into `offsets`) and `rule`
// for the times after them.
std::string zone_file(const std::vector<std::pair<std::int64_t, int>>& changes,
                      const std::vector<std::int32_t>& offsets, const std::string& rule) {
  auto put = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xff);
  };
  auto header = [&](std::string& out, size_t times, size_t types) {
    out += "TZif2";
    out.append(15, '\0');
    for (size_t count : {size_t{0}, size_t{0}, size_t{0}, times, types, size_t{4}}) {
      put(out, count, 4);
    }
  };
  std::string out;
  // The block of 32-bit times, which a reader of 64-bit ones skips: one type, no changes.
  header(out, 0, 1);
  out.append(6, '\0');
  out.append("UTC", 4);
  header(out, changes.size(), offsets.size());
  for (const auto& change : changes) put(out, static_cast<std::uint64_t>(change.first), 8);
  for (const auto& change : changes) out += static_cast<char>(change.second);
  for (std::int32_t offset : offsets) {
    put(out, static_cast<std::uint32_t>(offset), 4);
    out.append(2, '\0');
  }
  out.append("ZZZ", 4);
  return out + "\n" + rule + "\n";
}

TEST(ZoneFile, TakesTheChangesAsWrittenAndRefusesMalformedFiles) {
  const std::string plain = zone_file({{k2000, 1}}, {0, 3600}, "<+01>-1");
  ZoneTable table;
  ASSERT_TRUE(parse_zone_file(plain, table));
  ASSERT_EQ(1u, table.changes.size());
  EXPECT_EQ(k2000, table.changes[0].at);
  // Before the first change the library picks a type of its own: the table does not say.
  EXPECT_EQ(3600, table.changes[0].before);
  EXPECT_EQ(3600, table.changes[0].after);
  EXPECT_FALSE(table.known_before_first);
  EXPECT_TRUE(table.known_after_last);

  // Whatever a file says is read: what the stepping can use is its own decision.
  ASSERT_TRUE(parse_zone_file(
      zone_file({{k2000, 1}, {INT64_MAX - 10, 2}}, {0, 3600, -200000}, "<+01>-1"), table));
  ASSERT_EQ(2u, table.changes.size());
  EXPECT_EQ(INT64_MAX - 10, table.changes[1].at);
  EXPECT_EQ(-200000, table.changes[1].after);
  EXPECT_FALSE(table.known_after_last);

  struct Bad {
    const char* what;
    std::string data;
  };
  const Bad bad[] = {
      {"cut short", plain.substr(0, plain.size() - 1)},
      {"version 1", std::string("TZif\0", 5) + plain.substr(5)},
      {"a type beyond the types", zone_file({{k2000, 2}}, {0, 3600}, "<+01>-1")},
      {"changes out of order", zone_file({{k2000, 1}, {k2000 - 1, 0}}, {0, 3600}, "")},
      {"no changes and a rule with daylight saving",
       zone_file({}, {0}, "CET-1CEST,M3.5.0,M10.5.0/3")},
  };
  for (const Bad& file : bad) EXPECT_FALSE(parse_zone_file(file.data, table)) << file.what;
}

// From 0:00 on 2 January 1970 to 14:37 on 22 December 2026, @min, in UTC.
CatchUp catch_up_in_utc(const ZoneTable& table) {
  ScopedZone zone("UTC0");
  FakePlatform os;
  std::tm fields = wall_clock(1970, 1, 2, 0, 0);
  std::time_t next_run = os.make_time(fields);
  return catch_up(os, table, fields, interval_table[match_interval_unit("min")], 1, next_run,
                  1797950220);
}

TEST(CatchUp, LeavesAZoneNoCalendarUsesToTheStepByStep) {
  auto zone = [](std::vector<ZoneTable::Change> changes, std::int32_t fixed = 0) {
    ZoneTable table;
    table.changes = std::move(changes);
    table.fixed_offset = fixed;
    table.known_before_first = table.known_after_last = true;
    return table;
  };
  struct Case {
    const char* what;
    ZoneTable table;
    CatchUp expected;
  };
  const Case cases[] = {
      {"a change at the end of time", zone({{INT64_MAX - 10, 0, 3600}}), CatchUp::kCannotTell},
      {"a change at the start of time", zone({{INT64_MIN + 10, 3600, 0}}), CatchUp::kCannotTell},
      {"a change before 1800", zone({{k1800 - 1, 0, 0}}), CatchUp::kCannotTell},
      {"a change in the year 10000", zone({{k10000, 0, 0}}), CatchUp::kCannotTell},
      {"an offset of over 26 hours", zone({{k2000, 0, 26 * 3600 + 1}}), CatchUp::kCannotTell},
      {"an offset of over 26 hours west", zone({{k2000, -26 * 3600 - 1, 0}}), CatchUp::kCannotTell},
      {"the lowest offset there is", zone({{k2000, INT32_MIN, 0}}), CatchUp::kCannotTell},
      {"a fixed offset of over 26 hours", zone({}, INT32_MAX), CatchUp::kCannotTell},
      // The edges themselves are a zone's.
      {"a change in 1800", zone({{k1800, 0, 0}}), CatchUp::kDone},
      {"a change in the last second of 9999", zone({{k10000 - 1, 0, 0}}), CatchUp::kDone},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, catch_up_in_utc(c.table)) << c.what;
}

TEST(CatchUp, AZoneFileWithAChangeAtTheEndOfTimeIsSteppedOneAtATime) {
  TempDir dir;
  const std::string path = dir.file("hostile");
  write_whole(path, zone_file({{k2000, 1}, {INT64_MAX - 10, 2}}, {0, 3600, 7200}, "<+01>-1"));
  ScopedZone zone(path.c_str());
  FakePlatform os;
  ZoneTable table;
  ASSERT_TRUE(os.zone_table(table));
  ASSERT_EQ(INT64_MAX - 10, table.changes.back().at);
  os.set_local_time(2026, 12, 22, 14, 37);
  os.files["/state/hour.qvn"] = "@hour\n$\n#0:00;2/1/2025\n";
  ASSERT_EQ(0, run_with(os, {"/s", "@hour"}));
  EXPECT_EQ("@hour\n$\n#15:00;22/12/2026\n", os.files["/state/hour.qvn"]);
  EXPECT_GT(os.conversions, 17000);  // one per hour since 2 January 2025
}

TEST(CatchUp, NoStepGetsPastACallInTheYear10001) {
  for (const char* zone_name : {"Europe/Berlin", "UTC0"}) {
    ScopedZone zone(zone_name);
    FakePlatform os;
    os.set_local_time(10001, 3, 1, 12, 0);
    os.files["/state/day.qvn"] = "@day\n$\n#0:00;22/12/2026\n";
    EXPECT_EQ(255, run_with(os, {"/s", "@day"})) << zone_name;
    EXPECT_EQ("Addition of time interval failed\n", os.err) << zone_name;
    EXPECT_LT(os.conversions, 10) << zone_name;
  }
}

}  // namespace
}  // namespace quorvin
