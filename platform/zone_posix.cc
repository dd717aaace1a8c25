// The local zone as the C library finds it: TZ names a compiled zone file (under TZDIR or
// /usr/share/zoneinfo, or a full path) or holds a rule string such as "UTC0"; without TZ,
// /etc/localtime.
#include <stdlib.h>

#include <ctime>

#include "calendar/rules.h"
#include "platform/common_posix.h"
#include "platform/host_posix.h"

namespace quorvin {

// The calendar counts in 64-bit seconds: a 32-bit time_t ends in January 2038. The build
// asks for 64-bit times where the C library offers them on a 32-bit system.
static_assert(sizeof(std::time_t) == 8, "time_t must have 64 bits");

ZoneDescription PosixClock::local_zone() {
  ZoneDescription zone;
  const char* setting = ::getenv("TZ");
  const char* tzdir = ::getenv("TZDIR");
  const std::string directory = tzdir != nullptr && *tzdir != '\0' ? tzdir : "/usr/share/zoneinfo";
  std::string path = "/etc/localtime";
  if (setting != nullptr) {
    if (*setting == ':') ++setting;
    zone.name = *setting == '\0' ? "Universal" : setting;
    path = zone.name[0] == '/' ? zone.name : directory + "/" + zone.name;
  }
  // Zone files are small; anything larger, or not a regular file (a pipe, a device, a
  // directory), is not one, and reading never waits.
  constexpr std::size_t kLargestZoneFile = 1 << 20;
  std::string data, reason;
  std::optional<std::time_t> written;
  if (read_regular_file(path, kLargestZoneFile, data, reason, written) == ReadResult::kRead) {
    zone.file = std::move(data);
    return zone;
  }
  // A rule string without dates takes them from the rules file, as the C library does.
  YearRules rules;
  if (parse_posix_rule(zone.name, rules) && rules.default_dates &&
      read_regular_file(directory + "/posixrules", kLargestZoneFile, data, reason, written) ==
          ReadResult::kRead) {
    zone.default_rules = std::move(data);
  }
  return zone;
}

}  // namespace quorvin
