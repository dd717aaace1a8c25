// The calendar against the C library's, which stays the reference: every zone file
// installed (fat and slim, with and without leap seconds), slim files built here, and rule
// strings. Local time of instants and instants of readings must agree everywhere, except
// for a reading the clock shows twice, where the library's answer depends on its history.
#include "calendar/zone.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "calendar/civil.h"
#include "tests/fake_platform.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

constexpr std::int64_t k2100 = 4102444800;  // 2100-01-01 00:00:00 UTC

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

std::tm reading_at(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields = {};
  ::gmtime_r(&t, &fields);
  fields.tm_isdst = -1;
  return fields;
}

// One zone under both calendars: the process's TZ for the library's, the platform's
// description of the same TZ for ours.
class Comparison {
 public:
  explicit Comparison(const std::string& tz)
      : scoped_(tz.c_str()), ours_((::tzset(), host_system().clock.local_zone())) {
    // The library reckons the changes of a rule string without dates otherwise before its
    // first conversion; ours are those of the conversions after it, which a run makes.
    std::tm start = wall_clock(2000, 1, 1, 0, 0);
    ::mktime(&start);
  }

  void local_time(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm theirs = {}, mine = {};
    ::localtime_r(&t, &theirs);
    if (!ours_.local_time(seconds, mine) || !same_fields(theirs, mine)) {
      note(format("local time of %lld: %s, the library %s", static_cast<long long>(seconds),
                  show(mine).c_str(), show(theirs).c_str()));
    }
  }

  void instant_of(const std::tm& reading) {
    std::tm theirs = reading, mine = reading;
    const std::int64_t got = ours_.instant_of(mine);
    // A reading shown twice is the one place the answers may differ.
    if (got != -1 && ours_.repeated_offset(got)) return;
    // A skipped reading moves as it does in the library's first conversion: its later ones
    // start from what the one before found, and may move it the other way.
    const std::time_t expected =
        skipped(reading, mine, got) ? first_mktime(theirs) : mktime(theirs);
    if (got != expected || (expected != -1 && !same_fields(theirs, mine))) {
      note(format("instant of %s: %lld (%s), the library %lld (%s)", show(reading).c_str(),
                  static_cast<long long>(got), show(mine).c_str(), static_cast<long long>(expected),
                  show(theirs).c_str()));
    }
  }

  // Both sides of every change of offset from 1970 to 2100, on the instant and on the clock.
  void around_changes(std::mt19937_64& random) {
    std::uniform_int_distribution<int> near(-3 * 3600, 3 * 3600);
    std::int64_t t = 0;
    while (t < k2100) {
      std::int64_t end = 0;
      const Period period = ours_.period_at(t, end);
      if (end >= k2100) break;
      std::int64_t next_end = 0;
      const Period next = ours_.period_at(end, next_end);
      local_time(end - 1);
      local_time(end);
      for (const std::int32_t offset : {period.wall_offset, next.wall_offset}) {
        instant_of(reading_at(end + offset - 1));
        instant_of(reading_at(end + offset));
        instant_of(reading_at(end + offset + near(random)));
      }
      t = end;
    }
  }

  void anywhere(std::mt19937_64& random, int count) {
    std::uniform_int_distribution<std::int64_t> instant(0, k2100 - 1);
    std::uniform_int_distribution<int> year(1970, 2099), month(1, 12), day(1, 31), hour(0, 23),
        minute(0, 59), second(0, 59);
    for (int i = 0; i < count; ++i) {
      local_time(instant(random));
      instant_of(wall_clock(year(random), month(random), day(random), hour(random), minute(random),
                            second(random)));
      // Out of range fields, carried as the library carries them.
      instant_of(wall_clock(year(random), month(random) * 3 - 20, day(random) * 3 - 40,
                            hour(random) * 3 - 30, minute(random) * 7 - 200,
                            second(random) * 7 - 200));
    }
  }

  // The library's conversion, with the range of ours: local years from 1970 (or instants
  // from 1970) to 9999.
  static std::time_t mktime(std::tm& fields) {
    fields.tm_isdst = -1;
    const std::time_t t = ::mktime(&fields);
    if (t == -1 || (t < 0 && fields.tm_year < 70) || fields.tm_year > 9999 - 1900) return -1;
    return t;
  }

  // The same as the first conversion of a process: the library's guess starts from UTC.
  static std::time_t first_mktime(std::tm& fields) {
    {
      ScopedZone utc("UTC0");
      ::tzset();
      std::tm start = wall_clock(2000, 1, 1, 0, 0);
      ::mktime(&start);
    }
    ::tzset();
    return mktime(fields);
  }

  // Whether ours moved `reading` by a skip of the clock.
  static bool skipped(const std::tm& reading, const std::tm& mine, std::int64_t got) {
    if (got == -1) return false;
    std::tm normalised = reading;
    normalised.tm_sec = std::clamp(normalised.tm_sec, 0, 59);
    return wall_seconds(mine) - wall_seconds(normalised) != reading.tm_sec - normalised.tm_sec;
  }

  int differences() const { return differences_; }
  const std::string& examples() const { return examples_; }

 private:
  void note(const std::string& what) {
    if (++differences_ <= 5) examples_ += what + "\n";
  }

  ScopedZone scoped_;
  Zone ours_;
  int differences_ = 0;
  std::string examples_;
};

// Compares every zone in `zones` (TZ values) and reports those that differ.
void compare_zones(const std::vector<std::string>& zones, int random_count) {
  std::mt19937_64 random(1);
  int differing = 0;
  for (const std::string& zone : zones) {
    Comparison comparison(zone);
    comparison.around_changes(random);
    comparison.anywhere(random, random_count);
    if (comparison.differences() != 0 && ++differing <= 10) {
      ADD_FAILURE() << zone << ": " << comparison.differences() << " differences\n"
                    << comparison.examples();
    }
  }
  EXPECT_EQ(0, differing);
  ::tzset();
}

// The compiled zone files under `directory` (relative names), or none.
std::vector<std::string> zone_files(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream file(it->path(), std::ios::binary);
    char magic[4] = {};
    if (!file.read(magic, 4) || std::string_view(magic, 4) != "TZif") continue;
    found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

const char* const kZoneDirectory = "/usr/share/zoneinfo";

std::vector<std::string> installed_zones(bool leap_seconds) {
  std::vector<std::string> zones;
  for (const std::string& path : zone_files(kZoneDirectory)) {
    const std::string name = path.substr(std::string(kZoneDirectory).size() + 1);
    if ((name.rfind("right/", 0) == 0) == leap_seconds) zones.push_back(name);
  }
  return zones;
}

TEST(ZoneAgainstTheLibrary, EveryInstalledZone) {
  const std::vector<std::string> zones = installed_zones(false);
  if (zones.empty()) GTEST_SKIP() << "no zone files in " << kZoneDirectory;
  compare_zones(zones, 300);
}

TEST(ZoneAgainstTheLibrary, EveryInstalledZoneWithLeapSeconds) {
  const std::vector<std::string> zones = installed_zones(true);
  if (zones.empty()) GTEST_SKIP() << "no leap-second zone files in " << kZoneDirectory;
  compare_zones(zones, 300);
}

TEST(ZoneAgainstTheLibrary, RuleStrings) {
  // Northern and southern daylight saving, half-hour and 45-minute offsets, changes at
  // negative times and past a day, Julian and zero-based days, offsets with seconds.
  compare_zones(
      {"EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3",
       "NZST-12NZDT,M9.5.0,M4.1.0/3", "<+0330>-3:30", "<+0545>-5:45",
       "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
       "AAA3BBB,J60/1,J300/25", "CCC-2DDD-3,59/3:30:15,300/-1:15",
       "LLL-0:20:30MMM-1:20:30,M3.5.0,M10.5.0/3", "NST3:30NDT,M3.2.0,M11.1.0/0:01", "UTC0",
       // Winter as the daylight-saving time, as Dublin keeps it.
       "IST-1GMT0,M10.5.0,M3.5.0/1"},
      3000);
}

// Without dates, the library takes a zone's changes from its rules file where one is
// installed (and the fixed ones of the rule string where none is).
TEST(ZoneAgainstTheLibrary, RuleStringsWithoutDates) {
  compare_zones({"CET-1CEST", "EST5EDT", "AAA3BBB,", "<+0530>-5:30<+0630>-6:30", "IST-1GMT0"},
                3000);
}

// Zone sources for zic, beside this file.
const std::string kBerlinSource = QUORVIN_TEST_ZONES "/berlin.zi";
const std::string kLeapSource = QUORVIN_TEST_ZONES "/leapseconds";

// Builds the zone files of `source` with zic into `directory`; false without zic.
bool build_zone(const TempDir& directory, const std::string& source, const char* options,
                const std::string& leap_source = "") {
  const char* zic = "/usr/sbin/zic";
  if (!std::filesystem::exists(zic)) return false;
  std::string command = std::string(zic) + " " + options + " -d '" + directory.file("out") + "'";
  if (!leap_source.empty()) command += " -L '" + leap_source + "'";
  command += " '" + source + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(ZoneAgainstTheLibrary, SlimAndFatFilesBuiltHere) {
  TempDir directory;
  if (!build_zone(directory, kBerlinSource, "-b slim")) GTEST_SKIP() << "no zic";
  std::vector<std::string> zones = {directory.file("out/Test/Berlin")};
  TempDir fat, leaps, slim_leaps;
  ASSERT_TRUE(build_zone(fat, kBerlinSource, "-b fat"));
  zones.push_back(fat.file("out/Test/Berlin"));
  ASSERT_TRUE(build_zone(leaps, kBerlinSource, "-b fat", kLeapSource));
  zones.push_back(leaps.file("out/Test/Berlin"));
  ASSERT_TRUE(build_zone(slim_leaps, kBerlinSource, "-b slim", kLeapSource));
  zones.push_back(slim_leaps.file("out/Test/Berlin"));
  for (const std::string& zone : zones) ASSERT_TRUE(std::filesystem::exists(zone)) << zone;
  compare_zones(zones, 5000);
}

}  // namespace
}  // namespace quorvin
