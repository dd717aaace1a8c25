// The calendar arithmetic over a zone's rules must give what glibc gives under the same TZ
// rule string, to the second: random instants and wall-clock readings from 1970 to 2200,
// readings near every kind of change, fields out of range, and the offset table.
#include "platform/zone_rules.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>

#include "cli/text.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

constexpr std::int64_t k2200 = 7258118400;  // 2200-01-01 00:00:00 UTC

// Northern and southern daylight saving, half-hour and 45-minute offsets, zones without
// daylight saving, changes at negative times and past a day, Julian and zero-based days,
// and offsets with seconds.
const char* const kZones[] = {
    "EST5EDT,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "AEST-10AEDT,M10.1.0,M4.1.0/3",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<+0330>-3:30",
    "<+0545>-5:45",
    "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
    "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
    "AAA3BBB,J60/1,J300/25",
    "CCC-2DDD-3,59/3:30:15,300/-1:15",
    "LLL-0:20:30MMM-1:20:30,M3.5.0,M10.5.0/3",
    "NST3:30NDT,M3.2.0,M11.1.0/0:01",
    "UTC0",
};

std::string show(const std::tm& t) {
  return format("%d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday,
                t.tm_isdst);
}

bool same_fields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

// The reading `seconds` counted as if it were UTC.
std::tm reading_at(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields = {};
  ::gmtime_r(&t, &fields);
  fields.tm_isdst = -1;
  return fields;
}

// Both conversions side by side, under the process's TZ set to the same rules.
class Pair {
 public:
  explicit Pair(const char* zone) : scoped_(zone), ours_(rules_of(zone)) {}

  ZoneRules& ours() { return ours_; }

  // One reading with one meaning converted by each, so that both start the next search
  // from the same offset.
  void prime(int year, bool summer) {
    std::tm a = wall_clock(year, summer ? 7 : 1, 15, 12, 0);
    std::tm b = a;
    const std::time_t theirs = ::mktime(&a);
    const std::time_t mine = ours_.make_time(b);
    if (theirs != mine) note("prime " + show(a), theirs, mine);
  }

  // mktime as the POSIX platform gives it, and ours.
  void compare_make_time(const std::tm& reading) {
    ++compared_;
    std::tm a = reading, b = reading;
    a.tm_isdst = b.tm_isdst = -1;
    std::time_t theirs = ::mktime(&a);
    const bool converted = theirs != -1;
    if (theirs < 0 || a.tm_year > 9999 - 1900) theirs = -1;
    const std::time_t mine = ours_.make_time(b);
    const std::tm asked = reading;
    if (theirs != mine || (converted && !same_fields(a, b))) {
      note("make_time " + show(asked) + " gave " + show(b) + ", glibc " + show(a), theirs, mine);
    }
  }

  void compare_local_time(std::int64_t seconds) {
    ++compared_;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm a = {}, b = {};
    ::localtime_r(&t, &a);
    if (!ours_.local_time(t, b) || !same_fields(a, b)) {
      note("local_time " + std::to_string(seconds) + " gave " + show(b) + ", glibc " + show(a), 0,
           0);
    }
  }

  int compared() const { return compared_; }
  int differences() const { return differences_; }
  const std::string& examples() const { return examples_; }

 private:
  static YearRules rules_of(const char* zone) {
    YearRules rules;
    EXPECT_TRUE(parse_posix_zone(zone, rules)) << zone;
    return rules;
  }

  void note(const std::string& what, std::time_t theirs, std::time_t mine) {
    if (++differences_ <= 5) {
      examples_ +=
          what + " (" + std::to_string(theirs) + " against " + std::to_string(mine) + ")\n";
    }
  }

  ScopedZone scoped_;
  ZoneRules ours_;
  int compared_ = 0;
  int differences_ = 0;
  std::string examples_;
};

// The changes of offset from the second day of 1970 to the last but one of 2199.
std::vector<ZoneTable::Change> changes_until_2200(ZoneRules& zone) {
  ZoneTable table;
  zone.zone_table(table);
  std::vector<ZoneTable::Change> changes;
  for (const ZoneTable::Change& change : table.changes) {
    if (change.at > 86400 && change.at < k2200 - 86400) changes.push_back(change);
  }
  return changes;
}

TEST(ZoneRulesAgainstGlibc, LocalTimeOfRandomInstants) {
  std::mt19937_64 random(1);
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    Pair pair(zone);
    std::uniform_int_distribution<std::int64_t> instant(0, k2200 - 1);
    for (int i = 0; i < 20000; ++i) pair.compare_local_time(instant(random));
    // Both sides of every change.
    ZoneTable table;
    pair.ours().zone_table(table);
    for (const ZoneTable::Change& change : table.changes) {
      if (change.at < 1 || change.at > k2200) continue;
      pair.compare_local_time(change.at - 1);
      pair.compare_local_time(change.at);
    }
    EXPECT_EQ(0, pair.differences()) << pair.examples();
  }
}

TEST(ZoneRulesAgainstGlibc, MakeTimeOfReadingsAnywhereNearChangesAndOutOfRange) {
  std::mt19937_64 random(2);
  std::uniform_int_distribution<int> year(1970, 2199), month(1, 12), day(1, 31), hour(0, 23),
      minute(0, 59), second(0, 59), coin(0, 1), near(-3 * 3600, 3 * 3600);
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    Pair pair(zone);
    const std::vector<ZoneTable::Change> changes = changes_until_2200(pair.ours());
    std::uniform_int_distribution<size_t> pick(0, changes.empty() ? 0 : changes.size() - 1);
    for (int i = 0; i < 30000; ++i) {
      std::tm reading;
      switch (i % 3) {
        case 0:
          reading = wall_clock(year(random), month(random), day(random), hour(random),
                               minute(random), second(random));
          break;
        case 1:
          // A reading within three hours of a change, before or after, on either clock.
          if (changes.empty()) continue;
          {
            const ZoneTable::Change& change = changes[pick(random)];
            reading = reading_at(change.at + (coin(random) ? change.before : change.after) +
                                 near(random));
          }
          break;
        default:
          reading =
              wall_clock(year(random), month(random) * 3 - 20, day(random) * 3 - 40,
                         hour(random) * 3 - 30, minute(random) * 7 - 200, second(random) * 7 - 200);
          break;
      }
      pair.prime(reading.tm_year + 1900, coin(random) == 1);
      pair.compare_make_time(reading);
    }
    EXPECT_EQ(0, pair.differences()) << pair.examples();
    EXPECT_GE(pair.compared(), 20000);
  }
}

TEST(ZoneRulesAgainstGlibc, ChainedReadingsNearChangesKeepTheSameSearchState) {
  // Without priming in between, each answer starts the next search: the state left by a
  // skipped or repeated reading must be glibc's too.
  std::mt19937_64 random(3);
  std::uniform_int_distribution<int> near(-2 * 3600, 2 * 3600), coin(0, 1);
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    Pair pair(zone);
    const std::vector<ZoneTable::Change> changes = changes_until_2200(pair.ours());
    if (changes.empty()) continue;
    std::uniform_int_distribution<size_t> pick(0, changes.size() - 1);
    pair.prime(2000, false);
    for (int i = 0; i < 10000; ++i) {
      const ZoneTable::Change& change = changes[pick(random)];
      pair.compare_make_time(
          reading_at(change.at + (coin(random) ? change.before : change.after) + near(random)));
    }
    EXPECT_EQ(0, pair.differences()) << pair.examples();
  }
}

TEST(ZoneRulesAgainstGlibc, TheEdgesOfTheRange) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    Pair pair(zone);
    for (bool summer : {false, true}) {
      for (const std::tm& reading :
           {wall_clock(1970, 1, 1, 0, 0), wall_clock(1970, 1, 1, 12, 0),
            wall_clock(1969, 12, 31, 23, 59, 59), wall_clock(9999, 12, 31, 23, 59, 59),
            wall_clock(10000, 1, 1, 0, 0), wall_clock(9999, 13, 1, 0, 0)}) {
        pair.prime(2000, summer);
        pair.compare_make_time(reading);
      }
    }
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{253402300799}, k2200 - 1}) {
      pair.compare_local_time(t);
    }
    EXPECT_EQ(0, pair.differences()) << pair.examples();
  }
}

TEST(ZoneRulesAgainstGlibc, TheOffsetTableHoldsBetweenItsChanges) {
  std::mt19937_64 random(4);
  std::uniform_int_distribution<std::int64_t> instant(0, k2200 - 1);
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    Pair pair(zone);
    ZoneTable table;
    pair.ours().zone_table(table);
    EXPECT_TRUE(table.known_before_first);
    EXPECT_TRUE(table.known_after_last);
    int wrong = 0;
    std::string example;
    for (int i = 0; i < 20000; ++i) {
      const std::time_t t = static_cast<std::time_t>(instant(random));
      auto next = std::upper_bound(
          table.changes.begin(), table.changes.end(), static_cast<std::int64_t>(t),
          [](std::int64_t at, const ZoneTable::Change& change) { return at < change.at; });
      const std::int32_t offset = table.changes.empty()           ? table.fixed_offset
                                  : next == table.changes.begin() ? next->before
                                                                  : (next - 1)->after;
      std::tm local = {};
      ::localtime_r(&t, &local);
      if (offset != local.tm_gmtoff && ++wrong == 1) {
        example = std::to_string(t) + ": " + std::to_string(offset) + " against " +
                  std::to_string(local.tm_gmtoff);
      }
    }
    EXPECT_EQ(0, wrong) << example;
  }
}

}  // namespace
}  // namespace quorvin
