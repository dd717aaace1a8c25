// The catch-up that takes many intervals at once must agree exactly with one conversion per
// interval, in every zone. QUORVIN_FULL_SWEEP=1 runs every installed zone and every change
// of offset from 1970 to 2037; without it a fixed sample runs. Also the zone file reader's
// refusals, and the ends of the range.
#include "calendar/catch_up.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "calendar/civil.h"
#include "calendar/zone_file.h"
#include "schedule/schedule.h"
#include "tests/catch_up_check.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

constexpr std::int64_t k1970 = 0;
constexpr std::int64_t k2000 = 946684800;
constexpr std::int64_t k2038 = 2145916800;

bool full_sweep() {
  const char* value = ::getenv("QUORVIN_FULL_SWEEP");
  return value != nullptr && std::string(value) == "1";
}

std::vector<std::string> all_zones() {
  std::vector<std::string> zones;
  const std::filesystem::path root = "/usr/share/zoneinfo";
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    char magic[4] = {};
    std::ifstream(it->path(), std::ios::binary).read(magic, 4);
    if (std::string(magic, 4) == "TZif") {
      zones.push_back(std::filesystem::relative(it->path(), root).string());
    }
  }
  std::sort(zones.begin(), zones.end());
  return zones;
}

// Zone names (TZ values): the sample, or every installed zone.
std::vector<std::string> zones_to_check() {
  std::vector<std::string> zones = {"CET-1CEST,M3.5.0,M10.5.0/3",
                                    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "UTC0"};
  const std::vector<std::string> every = all_zones();
  if (full_sweep()) {
    zones.insert(zones.end(), every.begin(), every.end());
    return zones;
  }
  if (every.empty()) return zones;
  for (const char* name :
       {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Pacific/Apia",
        "America/Sao_Paulo", "Asia/Gaza", "Africa/Casablanca", "Antarctica/Troll",
        "Pacific/Chatham", "Europe/Moscow", "America/St_Johns", "Asia/Kolkata",
        "Pacific/Kiritimati", "right/Europe/Berlin", "right/UTC"}) {
    zones.push_back(name);
  }
  for (size_t i = 0; i < every.size(); i += 97) zones.push_back(every[i]);
  return zones;
}

Zone zone_named(const std::string& name) {
  ScopedZone scoped(name.c_str());
  return Zone(host_system().clock.local_zone());
}

// A representative length of one interval, for placing start times.
std::int64_t interval_seconds(const IntervalRow& row, int count) {
  const std::int64_t days =
      row.add_days + 30 * row.add_months + 365 * row.add_years + (row.weekday_target != 0 ? 7 : 0);
  return (days * 86400 + row.add_hours * 3600 + row.add_minutes * 60) * count;
}

// The instants from 1970 to 2038 at which the offset changes.
std::vector<std::int64_t> changes_of(Zone& zone) {
  std::vector<std::int64_t> changes;
  for (std::int64_t t = k1970 + 86400; t < k2038;) {
    std::int64_t end = 0;
    zone.period_at(t, end);
    if (end < k2038) changes.push_back(end);
    t = end;
  }
  return changes;
}

TEST(CatchUp, AgreesWithStepByStepAroundEveryChangeOfOffset) {
  for (const std::string& name : zones_to_check()) {
    SCOPED_TRACE(name);
    Zone zone = zone_named(name);
    std::vector<std::int64_t> changes = changes_of(zone);
    if (!full_sweep() && changes.size() > 4) {
      // The first, the last and two between.
      const size_t last = changes.size() - 1;
      const std::int64_t sample[] = {changes[0], changes[last / 3], changes[2 * last / 3],
                                     changes[last]};
      changes.assign(std::begin(sample), std::end(sample));
    }
    if (changes.empty()) changes = {1719923845};  // a zone with one offset: any time

    for (int row_index = 0; row_index < kIntervalRows; ++row_index) {
      for (int count : {1, 2, 7, 45}) {
        const std::int64_t step = interval_seconds(interval_table[row_index], count);
        for (std::int64_t at : changes) {
          for (std::int64_t start : {at - 40 * step, at - 3 * step, at - 1800}) {
            for (std::int64_t now : {at - 3601, at - 1, at + 1799, at + 3600, at + 2 * step}) {
              expect_same_catch_up(zone, interval_table[row_index], count, start, now,
                                   CatchUpStart::kTheMomentItself);
              if (HasFatalFailure()) return;
            }
          }
        }
        // A long backlog across many changes, where one step per interval stays cheap.
        if (k2038 / step < 40000) {
          expect_same_catch_up(zone, interval_table[row_index], count, k1970 + 86400 * 2,
                               changes.back() + 12345, CatchUpStart::kTheMomentItself);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(CatchUp, AgreesWithStepByStepAcrossTheEndOf32BitTimeAndOfTheTable) {
  // Installed files end their tables in 2037 and go on by their rule.
  for (const char* name : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC0"}) {
    SCOPED_TRACE(name);
    Zone zone = zone_named(name);
    for (std::int64_t end : {std::int64_t{INT32_MAX}, std::int64_t{2218579200}}) {
      for (int row_index = 0; row_index < kIntervalRows; ++row_index) {
        for (int count : {1, 7}) {
          const std::int64_t step = interval_seconds(interval_table[row_index], count);
          for (std::int64_t start : {end - 3 * step, end - 400 * 86400}) {
            if ((end - start) / step > 40000) continue;
            expect_same_catch_up(zone, interval_table[row_index], count, start, end + 2 * step,
                                 CatchUpStart::kTheMomentItself);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST(CatchUp, NoStepGetsPastACallInTheYear10001) {
  for (const char* name : {"CET-1CEST,M3.5.0,M10.5.0/3", "UTC0"}) {
    FakePlatform os;
    os.zone = ZoneDescription{name, {}, {}, 0};
    os.set_local_time(10001, 3, 1, 12, 0);
    os.files["/state/day.qvn"] = "@day\n$\n#0:00;22/12/2026\n";
    EXPECT_EQ(255, run_with(os, {"/s", "@day"})) << name;
    EXPECT_EQ("Addition of time interval failed\n", os.err) << name;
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

// A compiled zone file (version 2) with `changes` (time, index into `offsets`), leap
// seconds (time, total) and `rule` for the times after them.
std::string zone_file(const std::vector<std::pair<std::int64_t, int>>& changes,
                      const std::vector<std::int32_t>& offsets, const std::string& rule,
                      const std::vector<std::pair<std::int64_t, std::int32_t>>& leaps = {}) {
  auto put = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xff);
  };
  auto header = [&](std::string& out, size_t times, size_t types, size_t leap_count) {
    out += "TZif2";
    out.append(15, '\0');
    for (size_t count : {size_t{0}, size_t{0}, leap_count, times, types, size_t{4}}) {
      put(out, count, 4);
    }
  };
  std::string out;
  // The block of 32-bit times, which a reader of 64-bit ones skips: one type, no changes.
  header(out, 0, 1, 0);
  out.append(6, '\0');
  out.append("UTC", 4);
  header(out, changes.size(), offsets.size(), leaps.size());
  for (const auto& change : changes) put(out, static_cast<std::uint64_t>(change.first), 8);
  for (const auto& change : changes) out += static_cast<char>(change.second);
  for (std::int32_t offset : offsets) {
    put(out, static_cast<std::uint32_t>(offset), 4);
    out.append(2, '\0');
  }
  out.append("ZZZ", 4);
  for (const auto& leap : leaps) {
    put(out, static_cast<std::uint64_t>(leap.first), 8);
    put(out, static_cast<std::uint32_t>(leap.second), 4);
  }
  return out + "\n" + rule + "\n";
}

TEST(ZoneFile, TakesWhatAFileSaysAndRefusesWhatNoCalendarMeans) {
  const std::string plain = zone_file({{k2000, 1}}, {0, 3600}, "<+01>-1");
  ZoneFile file;
  ASSERT_TRUE(parse_zone_file(plain, file));
  ASSERT_EQ(1u, file.transitions.size());
  EXPECT_EQ(k2000, file.transitions[0].at);
  EXPECT_EQ("<+01>-1", file.rule);
  ASSERT_TRUE(parse_zone_file(
      zone_file({{k2000, 1}}, {0, 3600}, "", {{78796800, 1}, {94694401, 2}}), file));
  EXPECT_EQ(2u, file.leaps.size());

  struct Bad {
    const char* what;
    std::string data;
  };
  const Bad bad[] = {
      {"cut short", plain.substr(0, plain.size() - 1)},
      {"no footer line", plain.substr(0, plain.size() - 9)},
      {"an unknown version", std::string("TZifx", 5) + plain.substr(5)},
      {"a type beyond the types", zone_file({{k2000, 2}}, {0, 3600}, "<+01>-1")},
      {"changes out of order", zone_file({{k2000, 1}, {k2000 - 1, 0}}, {0, 3600}, "")},
      {"a change at the end of time", zone_file({{INT64_MAX - 10, 1}}, {0, 3600}, "")},
      {"a change at the start of time", zone_file({{INT64_MIN + 10, 1}}, {0, 3600}, "")},
      {"an offset of over 26 hours", zone_file({{k2000, 1}}, {0, 26 * 3600 + 1}, "")},
      {"an offset of over 26 hours west", zone_file({{k2000, 1}}, {0, -26 * 3600 - 1}, "")},
      {"the lowest offset there is", zone_file({{k2000, 1}}, {0, INT32_MIN}, "")},
      {"two leap seconds at once", zone_file({}, {0}, "", {{78796800, 2}})},
      {"leap seconds out of order", zone_file({}, {0}, "", {{94694401, 1}, {78796800, 2}})},
  };
  for (const Bad& bad_file : bad) {
    EXPECT_FALSE(parse_zone_file(bad_file.data, file)) << bad_file.what;
  }
}

TEST(ZoneFile, EveryCutOfAFileAndEveryDamagedFieldIsRefused) {
  // A file of some size: twice-yearly changes for 80 years, two leap seconds, a footer.
  std::vector<std::pair<std::int64_t, int>> changes;
  for (int i = 0; i < 160; ++i) changes.push_back({k2000 + i * 15778800LL, i % 2});
  const std::string whole = zone_file(changes, {3600, 7200}, "CET-1CEST,M3.5.0,M10.5.0/3",
                                      {{78796800, 1}, {94694401, 2}});
  ZoneFile file;
  ASSERT_TRUE(parse_zone_file(whole, file));
  EXPECT_EQ(160u, file.transitions.size());
  EXPECT_EQ("CET-1CEST,M3.5.0,M10.5.0/3", file.rule);
  // Each cut in a buffer of its own size, so that a read past its end is seen.
  for (size_t size = 0; size < whole.size(); ++size) {
    const std::string cut = whole.substr(0, size);
    EXPECT_FALSE(parse_zone_file(cut, file)) << size;
  }

  // Single fields made wrong in a small file. The second header begins after the first
  // header (44 bytes) and its block of one UTC type (10 bytes); the types of the second
  // block after one change (9 bytes).
  const std::string plain = zone_file({{k2000, 1}}, {0, 3600}, "<+01>-1");
  constexpr size_t kSecondHeader = 54, kTypes = kSecondHeader + 44 + 9;
  ASSERT_TRUE(parse_zone_file(plain, file));
  struct Damage {
    const char* what;
    std::string data;
  };
  std::string other_version = plain, name_past_names = plain, daylight_two = plain;
  other_version[kSecondHeader + 4] = '3';
  name_past_names[kTypes + 6 + 5] = 4;  // four bytes of names: "ZZZ" and its end
  daylight_two[kTypes + 6 + 4] = 2;
  const Damage damaged[] = {
      {"two changes at one time", zone_file({{k2000, 1}, {k2000, 0}}, {0, 3600}, "")},
      {"headers of two versions", other_version},
      {"a name past the names", name_past_names},
      {"a daylight flag that is neither 0 nor 1", daylight_two},
  };
  for (const Damage& damage : damaged) {
    EXPECT_FALSE(parse_zone_file(damage.data, file)) << damage.what;
  }
}

// The footer is read where the 64-bit block ends, whatever the 32-bit block before it
// holds; and before the first change the first type of standard time stands, as the C
// library reads it, even where type 0 is daylight saving time.
TEST(ZoneFile, TheFooterAndTheTimeBeforeTheFirstChangeAreTheFilesOwn) {
  const std::string summer_first = [] {
    std::string data = zone_file({{k2000, 1}}, {7200, 3600}, "<+01>-1");
    data[54 + 44 + 9 + 4] = 1;  // type 0 is daylight saving time
    return data;
  }();
  ZoneFile file;
  ASSERT_TRUE(parse_zone_file(summer_first, file));
  EXPECT_EQ("<+01>-1", file.rule);
  ASSERT_EQ(2u, file.types.size());
  EXPECT_TRUE(file.types[0].daylight);
  Zone zone(ZoneDescription{"", summer_first, {}, 0});
  std::tm before = {}, after = {};
  ASSERT_TRUE(zone.local_time(k2000 - 86400, before));
  EXPECT_EQ(1, before.tm_hour);
  EXPECT_EQ(0, before.tm_isdst);
  ASSERT_TRUE(zone.local_time(k2000 + 86400, after));
  EXPECT_EQ(1, after.tm_hour);
  EXPECT_EQ(0, after.tm_isdst);
}

// In a zone whose offset stands from some time on, a long backlog is crossed in one skip
// within that last period; a skip that lands past the year 9999 fails as a step would.
TEST(CatchUp, NoSkipInAPeriodWithoutEndGetsPastTheYear9999) {
  const std::pair<const char*, std::string> zones[] = {
      {"no change at all", zone_file({}, {0}, "")},
      {"five hours east, no change", zone_file({}, {5 * 3600}, "")},
      {"a last change and no rule after it", zone_file({{k2000, 1}}, {0, 3600}, "")},
  };
  for (const auto& [what, data] : zones) {
    SCOPED_TRACE(what);
    FakePlatform os;
    os.zone = ZoneDescription{"", data, {}, 0};
    os.set_local_time(9990, 1, 1, 0, 0);
    const std::string record = "@20000day\n$x \n#0:00;1/1/9900\n";
    os.files["/state/20000day.qvn"] = record;
    EXPECT_EQ(255, run_with(os, {"/s", "@20000day", "x"}));
    EXPECT_EQ("Addition of time interval failed\n", os.err);
    EXPECT_EQ(record, os.files["/state/20000day.qvn"]);
    EXPECT_TRUE(os.commands.empty());
  }
}

TEST(ZoneFile, AFileNoCalendarMeansIsUtcOrTheZoneItsNameSays) {
  const std::string hostile = zone_file({{k2000, 1}, {INT64_MAX - 10, 0}}, {0, 3600}, "");
  for (const char* name : {"", "Europe/Nowhere", "<+01>-1"}) {
    Zone zone(ZoneDescription{name, hostile, {}, 0});
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(k2000 + 7200, local));
    EXPECT_EQ(std::string(name) == "<+01>-1" ? 3 : 2, local.tm_hour) << name;
  }
}

// An inserted second shows second 60, and that reading converts back to it: also where a
// file changes the offset at the same second, so that the second before reads otherwise.
TEST(Zone, AnInsertedSecondReadsBackAsItself) {
  constexpr std::int64_t kLeap = 78796800;  // 1972-06-30 23:59:60 UTC
  struct Case {
    const char* what;
    std::string file;
    std::int64_t leap;
    int hour, minute;  // of the reading, second 60
  };
  const Case cases[] = {
      {"the offset stays", zone_file({}, {0}, "", {{kLeap, 1}}), kLeap, 23, 59},
      {"the offset changes with it", zone_file({{kLeap + 1, 1}}, {32, 3779}, "", {{kLeap + 1, 1}}),
       kLeap + 1, 1, 2},
  };
  for (const Case& c : cases) {
    Zone zone(ZoneDescription{"", c.file, {}, 0});
    std::tm local = {};
    ASSERT_TRUE(zone.local_time(c.leap, local)) << c.what;
    EXPECT_EQ(c.hour, local.tm_hour) << c.what;
    EXPECT_EQ(c.minute, local.tm_min) << c.what;
    EXPECT_EQ(60, local.tm_sec) << c.what;
    std::tm reading = local;
    EXPECT_EQ(c.leap, zone.instant_of(reading)) << c.what;
    reading = local;
    EXPECT_EQ(c.leap, zone.instant_of(reading, {Pick::kFirstAfter, c.leap - 1})) << c.what;
    EXPECT_EQ(60, reading.tm_sec) << c.what;
  }
}

// A step that lands on an inserted second, which reads as second 60, goes on from that
// reading: the next minute is a second later on the clock than the arithmetic of its period
// says. Here the clock jumps forward just before the inserted second, so a step of minutes
// lands on it (by a whole hour, or by an offset of minutes and seconds).
TEST(CatchUp, AgreesWithStepByStepFromAnInsertedSecond) {
  constexpr std::int64_t kLeap = 78796800;  // 1972-06-30 23:59:60 UTC
  const IntervalRow& minutes = interval_table[match_interval_unit("min")];
  const IntervalRow& hours = interval_table[match_interval_unit("hour")];
  struct Case {
    const char* what;
    std::int64_t jump;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"an hour forward a second before", kLeap - 1, 3600},
      {"an odd offset six seconds before", kLeap - 6, 3856},
      {"an hour forward a minute before", kLeap - 60, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Zone zone(
        ZoneDescription{"", zone_file({{c.jump, 1}}, {0, c.offset}, "", {{kLeap, 1}}), {}, 0});
    for (std::int64_t now : {kLeap + 1, kLeap + 59, kLeap + 1798, kLeap + 7200}) {
      for (const IntervalRow* row : {&minutes, &hours}) {
        for (int count : {1, 7}) {
          expect_same_catch_up(zone, *row, count, now - 86400, now);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(Zone, TheEndsOfTheRange) {
  Zone utc = Zone::from_rule("UTC0");
  std::tm first = wall_clock(1970, 1, 1, 0, 0);
  EXPECT_EQ(0, utc.instant_of(first));
  std::tm before = wall_clock(1969, 12, 31, 23, 59, 59);
  EXPECT_EQ(-1, utc.instant_of(before));
  std::tm last = wall_clock(9999, 12, 31, 23, 59);
  EXPECT_EQ(253402300740, utc.instant_of(last));
  std::tm past = wall_clock(9999, 12, 31, 23, 60);
  EXPECT_EQ(-1, utc.instant_of(past));
  std::tm far = wall_clock(INT_MAX - 1900, 1, 1, 0, 0);
  EXPECT_EQ(-1, utc.instant_of(far));
  std::tm local = {};
  EXPECT_FALSE(utc.local_time(INT64_MAX, local));
  EXPECT_FALSE(utc.local_time(INT64_MIN, local));
}

}  // namespace
}  // namespace quorvin
