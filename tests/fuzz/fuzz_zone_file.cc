// Any bytes as a compiled zone file. When the reader takes them, the zone they make must
// give every instant a reading that converts back to it, write back the reading of what it
// converts, and catch up a day of minutes exactly as one step at a time does, past now.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/catch_up.h"
#include "calendar/zone.h"
#include "calendar/zone_file.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"

namespace {

using quorvin::Pick;
using quorvin::Zone;

// The last second whose local year is 9999 in every zone the reader takes, and the first.
constexpr std::int64_t kLast = 253402300799 - 27 * 3600;
constexpr std::int64_t kFirst = 27 * 3600;

bool same_reading(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

// The instants worth a look: the ends of the range, a spread over it, and each side of
// the changes the file names (the first and last 32 of them) and of its leap seconds.
std::vector<std::int64_t> instants(const quorvin::ZoneFile& file) {
  std::vector<std::int64_t> out = {kFirst, kLast};
  for (std::int64_t t = kFirst; t < kLast; t += 86400LL * 365 * 37 + 12345) out.push_back(t);
  const std::size_t count = file.transitions.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= 32 && i + 32 < count) continue;
    const std::int64_t at = file.transitions[i].at;
    for (std::int64_t near : {at - 3601, at - 1, at, at + 1, at + 1799}) out.push_back(near);
  }
  for (std::size_t i = 0; i < file.leaps.size() && i < 32; ++i) {
    for (std::int64_t near : {file.leaps[i].at - 1, file.leaps[i].at}) out.push_back(near);
  }
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](std::int64_t t) { return t < kFirst || t > kLast; }),
            out.end());
  return out;
}

// The reading of `t` converts back to `t`: as the first instant of it after the second
// before, and without a pick too where the clock shows it once. An inserted second reads
// as second 60 at the end of a minute; a file may put one elsewhere, where its reading is
// also the next second's or no other instant's: then it converts to some later instant,
// and what is written back is that one's reading.
void check_round_trip(Zone& zone, std::int64_t t) {
  std::tm local = {};
  if (!zone.local_time(t, local)) __builtin_trap();
  std::int64_t end = 0;
  const quorvin::Period& period = zone.period_at(t, end);
  const bool odd_leap = period.leap_second && period.start == t && local.tm_sec != 60;
  std::tm reading = local;
  const std::int64_t back = zone.instant_of(reading, {Pick::kFirstAfter, t - 1});
  std::tm shown = {};
  if (back < t || !zone.local_time(back, shown) || !same_reading(reading, shown)) {
    __builtin_trap();
  }
  if (odd_leap) return;
  if (back != t) __builtin_trap();
  if (!zone.repeated_offset(t)) {
    reading = local;
    if (zone.instant_of(reading) != t) __builtin_trap();
  }
}

// A reading that may be skipped or out of range converts to an instant whose reading is
// what it writes back.
void check_written_back(Zone& zone, std::int64_t t) {
  std::tm reading = {};
  if (!zone.local_time(t, reading)) __builtin_trap();
  reading.tm_min += 30;
  reading.tm_isdst = -1;
  const std::int64_t u = zone.instant_of(reading);
  if (u == -1) return;
  std::tm local = {};
  if (!zone.local_time(u, local) || !same_reading(reading, local)) __builtin_trap();
}

// A day of minutes caught up to `now`, against one step at a time.
void check_catch_up(const Zone& zone, std::int64_t now) {
  const quorvin::IntervalRow& row = quorvin::interval_table[quorvin::match_interval_unit("min")];
  const quorvin::IntervalStep step(row, 1);
  Zone quick = zone, one_by_one = zone;
  std::tm origin = {};
  if (!quick.local_time(now - 86400, origin)) return;
  quorvin::truncate_to_interval(origin, row);
  std::tm probe = origin;
  const std::int64_t first = quick.instant_of(probe);
  // A run steps only from a time that is due; the truncated fields are not the reading of
  // a later instant the clock shows them at again.
  if (first == -1 || first > now) return;

  std::tm fast = origin;
  std::int64_t next = first;
  const bool caught_up = quorvin::catch_up(quick, step, fast, next, now);
  std::tm slow = origin;
  std::int64_t next_slow = first;
  bool stepped = true;
  for (int steps = 0; stepped && next_slow <= now; ++steps) {
    // Offsets move the clock by a day or two at most: far fewer steps than this.
    if (steps > 20000) __builtin_trap();
    stepped = quorvin::step_once(one_by_one, step, slow, next_slow);
  }
  if (caught_up != stepped) __builtin_trap();
  if (!caught_up) return;
  if (next <= now || next != next_slow || !same_reading(fast, slow)) __builtin_trap();
  std::tm local = {};
  if (!quick.local_time(next, local) || !same_reading(fast, local)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  quorvin::ZoneFile file;
  if (!quorvin::parse_zone_file(bytes, file)) return 0;
  quorvin::ZoneDescription description;
  description.name = "fuzz";
  description.file = bytes;
  Zone zone(description);
  const std::vector<std::int64_t> spread = instants(file);
  for (const std::int64_t t : spread) {
    check_round_trip(zone, t);
    check_written_back(zone, t);
  }
  // The catch-up to a handful of them: both ends, 2024, and past the first and last change
  // (each is a run of 1440 steps one at a time).
  std::vector<std::int64_t> nows = {kFirst, kLast, 1719930000};
  if (!file.transitions.empty()) {
    nows.push_back(file.transitions.front().at + 1799);
    nows.push_back(file.transitions.back().at + 1799);
    nows.push_back(file.transitions.back().at + 86400 * 200);
  }
  for (const std::int64_t now : nows) {
    if (now >= kFirst && now <= kLast) check_catch_up(zone, now);
  }
  return 0;
}
