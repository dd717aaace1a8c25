/*
 * Turns wall-clock fields into the fake clock's time, answers reads and listings from the
 * in-memory files, and swaps the process's TZ for the life of a ScopedZone. Without a zone of its
 * own the fake clock asks the host's clock, so the ScopedZone has to be in place before the local
 * time is set.
 */
#include "tests/fake_platform.h"

#include <stdlib.h>
#include <time.h>

#include <ctime>
#include <filesystem>

#include "calendar/civil.h"
#ifdef _WIN32
#include <windows.h>
#endif

#include "run/run.h"

namespace quorvin {

// Converts to the C library's counting: year 2024 and month 3 become 124 and 2.
std::tm wall_clock(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // Negative leaves open whether daylight time is in force.
  fields.tm_isdst = -1;
  return fields;
}

void FakeClock::set_local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields = wall_clock(year, month, day, hour, minute, second);
  Zone local(local_zone());
  std::int64_t at = local.instant_of(fields);
  // A clock past the years the tool handles, for the tests of its far end.
  if (at == -1) {
    const std::int64_t wall = wall_seconds(wall_clock(year, month, day, hour, minute, second));
    std::int64_t end = 0;
    // Local time less its offset is the instant: a wall time of 7200 at an offset of 3600 gives
    // 3600.
    at = wall - local.period_at(wall, end).wall_offset;
  }
  // now_ms sits in a virtual base, so fakes joined in one object share this time.
  now_ms = at * 1000;
}

ZoneDescription FakeClock::local_zone() { return zone ? *zone : host_system().clock.local_zone(); }

ReadResult FakeFiles::read_file_and_time(const std::string& path, std::size_t limit,
                                         std::string& content, std::string& reason,
                                         std::optional<std::time_t>& written) {
  events.push_back("read " + path);
  // Set before the outcome is known, so a failed or absent read can still report a time.
  if (modified.count(path) != 0) written = modified[path];
  content.clear();
  // Checked before the contents, so a name in both maps fails. A file of exactly the limit is
  // still read.
  if (unreadable.count(path) != 0) {
    reason = unreadable[path];
    return ReadResult::kFailed;
  }
  if (files.count(path) == 0) return ReadResult::kAbsent;
  if (files[path].size() > limit) {
    reason = "file too large";
    return ReadResult::kFailed;
  }
  content = files[path];
  return ReadResult::kRead;
}

ReadResult FakeFiles::list_directory(const std::string& path, std::vector<std::string>& names,
                                     std::string& reason) {
  events.push_back("list " + path);
  names.clear();
  if (unlistable.count(path) != 0) {
    reason = unlistable[path];
    return ReadResult::kFailed;
  }
  // The path is matched as a plain prefix and needs its final slash: under "/state/", "/state/a/b"
  // yields "a", but under "/state" the name would be empty. Names shared by several files are
  // added once.
  auto add = [&](const std::string& file) {
    if (file.size() <= path.size() || file.compare(0, path.size(), path) != 0) return;
    const std::string rest = file.substr(path.size());
    const std::string name = rest.substr(0, rest.find('/'));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const auto& [file, content] : files) add(file);
  for (const auto& [file, reason_given] : unreadable) add(file);
  // Backwards, so that no caller can depend on the order.
  std::reverse(names.begin(), names.end());
  // An empty directory looks the same as one that is not there.
  return names.empty() ? ReadResult::kAbsent : ReadResult::kRead;
}

bool zone_files_available() {
#ifdef _WIN32
  // Windows has its own zones; the platform reads no zone files.
  return false;
#else
  // With an error code the check returns false on trouble instead of throwing.
  std::error_code ignored;
  return std::filesystem::exists("/usr/share/zoneinfo/Africa/Casablanca", ignored);
#endif
}

namespace {

// TZ as the platform reads it: the C library's environment, or Windows' own.
bool get_zone(std::string& value) {
#ifdef _WIN32
  char buffer[1024];
  const DWORD length = ::GetEnvironmentVariableA("TZ", buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return false;
  value.assign(buffer, length);
  return true;
#else
  const char* old = ::getenv("TZ");
  // Copied, because changing TZ later may invalidate the pointer.
  if (old != nullptr) value = old;
  return old != nullptr;
#endif
}

// Null removes the variable. On POSIX tzset follows, so that the C library takes up the change.
void set_zone(const char* zone) {
#ifdef _WIN32
  ::SetEnvironmentVariableA("TZ", zone);
#else
  if (zone != nullptr) {
    ::setenv("TZ", zone, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
#endif
}

}  // namespace

ScopedZone::ScopedZone(const char* zone) {
  had_old_ = get_zone(old_);
  set_zone(zone);
}

// An empty TZ is put back as empty, not removed, since the two can mean different zones. Nested
// scopes must end in reverse order.
ScopedZone::~ScopedZone() { set_zone(had_old_ ? old_.c_str() : nullptr); }

int run_with(const System& os, const std::vector<std::string>& args) {
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return run_quorvin(os, pointers);
}

}  // namespace quorvin
