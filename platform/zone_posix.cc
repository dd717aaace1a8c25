// Reads the local time zone the way the C library finds it: TZ names a compiled zone file
// (under TZDIR or /usr/share/zoneinfo, or a full path), /etc/localtime when TZ is unset,
// or a rule such as "UTC0". Only what can be told exactly is given; the rest is refused.
#include <stdlib.h>

#include <cstring>
#include <ctime>

#include "platform/platform_posix.h"
#include "platform/zone_file.h"

namespace quorvin {

// The calendar counts in 64-bit seconds: a 32-bit time_t ends in January 2038 and would
// narrow every conversion. The build asks for 64-bit times where the C library offers
// them on a 32-bit system.
static_assert(sizeof(std::time_t) == 8, "time_t must have 64 bits");

namespace {

std::int64_t big_endian(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return static_cast<std::int64_t>(value);
}

// "NAME[+-]hh[:mm[:ss]]" with no daylight-saving part: the offset east of UTC.
bool parse_fixed_rule(std::string_view rule, std::int32_t& offset) {
  size_t i = 0;
  if (!rule.empty() && rule[0] == '<') {
    i = rule.find('>');
    if (i == std::string_view::npos) return false;
    ++i;
  } else {
    while (i < rule.size() &&
           ((rule[i] >= 'A' && rule[i] <= 'Z') || (rule[i] >= 'a' && rule[i] <= 'z')))
      ++i;
    if (i < 3) return false;
  }
  int sign = 1;
  if (i < rule.size() && (rule[i] == '+' || rule[i] == '-')) sign = rule[i++] == '-' ? -1 : 1;
  std::int32_t parts[3] = {0, 0, 0};
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i == rule.size()) break;
      if (rule[i++] != ':') return false;
    }
    const size_t start = i;
    while (i < rule.size() && rule[i] >= '0' && rule[i] <= '9' && i - start < 3) {
      parts[part] = parts[part] * 10 + (rule[i++] - '0');
    }
    if (i == start) return false;
  }
  if (i != rule.size() || parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return false;
  offset = -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

}  // namespace

bool parse_zone_file(std::string_view data, ZoneTable& table) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  constexpr size_t kHeader = 44;
  auto counts = [&](size_t at, std::int64_t c[6]) {
    if (data.size() < at + kHeader || std::memcmp(bytes + at, "TZif", 4) != 0) return false;
    for (size_t i = 0; i < 6; ++i) {
      c[i] = big_endian(bytes + at + 20 + 4 * i, 4);
      if (c[i] < 0 || c[i] > 100000) return false;
    }
    return true;
  };
  std::int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!counts(0, c) || bytes[4] < '2') return false;
  const size_t v1 = kHeader + c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  if (!counts(v1, c)) return false;
  const std::int64_t leaps = c[2], times = c[3], types = c[4];
  if (leaps != 0 || types == 0) return false;
  const size_t transitions = v1 + kHeader;
  const size_t indices = transitions + times * 8;
  const size_t infos = indices + times;
  const size_t footer = infos + types * 6 + c[5] + leaps * 12 + c[1] + c[0];
  if (data.size() < footer + 2 || data[footer] != '\n') return false;
  const size_t footer_end = data.find('\n', footer + 1);
  if (footer_end == std::string_view::npos) return false;
  const std::string_view rule(data.data() + footer + 1, footer_end - footer - 1);

  auto offset_of = [&](std::int64_t type) {
    return static_cast<std::int32_t>(big_endian(bytes + infos + type * 6, 4));
  };
  table = ZoneTable();
  std::int32_t previous = 0;
  for (std::int64_t i = 0; i < times; ++i) {
    const std::int64_t type = bytes[indices + i];
    if (type >= types) return false;
    const std::int32_t offset = offset_of(type);
    const std::int64_t at = big_endian(bytes + transitions + i * 8, 8);
    if (i > 0 && at <= table.changes.back().at) return false;
    table.changes.push_back({at, i == 0 ? offset : previous, offset});
    previous = offset;
  }
  std::int32_t rule_offset = 0;
  const bool fixed_rule = parse_fixed_rule(rule, rule_offset);
  if (table.changes.empty()) {
    if (!fixed_rule) return false;
    table.fixed_offset = rule_offset;
    table.known_before_first = table.known_after_last = true;
    return true;
  }
  // Before the first change the library's choice of type is its own affair.
  table.known_before_first = false;
  table.known_after_last = fixed_rule && rule_offset == table.changes.back().after;
  return true;
}

bool PosixPlatform::zone_table(ZoneTable& table) {
  const char* zone = ::getenv("TZ");
  std::string path;
  if (zone == nullptr) {
    path = "/etc/localtime";
  } else {
    if (*zone == ':') ++zone;
    const char* name = *zone == '\0' ? "Universal" : zone;
    if (name[0] == '/') {
      path = name;
    } else {
      const char* dir = ::getenv("TZDIR");
      path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
    }
  }
  // Zone files are small; anything larger, or not a regular file, is not one.
  constexpr std::size_t kLargestZoneFile = 1 << 20;
  std::string data, reason;
  const ReadResult read = read_file(path, kLargestZoneFile, data, reason);
  if (read == ReadResult::kRead) return parse_zone_file(data, table);
  if (read == ReadResult::kFailed) return false;
  if (zone == nullptr) {
    // No /etc/localtime: the library keeps UTC.
    table = ZoneTable();
    table.known_before_first = table.known_after_last = true;
    return true;
  }
  std::int32_t offset = 0;
  if (!parse_fixed_rule(zone, offset)) return false;
  table = ZoneTable();
  table.fixed_offset = offset;
  table.known_before_first = table.known_after_last = true;
  return true;
}

}  // namespace quorvin
