#include "schedule/catch_up.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "schedule/schedule.h"

namespace quorvin {
namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = year_of_era + era * 400 + (month <= 2);
}

// Where a wall-clock reading falls in the zone.
struct Landing {
  enum Kind { kRegular, kRepeated, kMissing, kUnknown } kind;
  std::int32_t offset;      // kRegular: the one offset; kRepeated: the later one
  std::int32_t offset_two;  // kRepeated: the earlier one
  std::int64_t end;         // the first wall second that may fall elsewhere
};

// The zone seen on the wall clock: each change of offset leaves a range of readings that
// come twice (the clock goes back) or never (it goes forward).
class WallZone {
 public:
  explicit WallZone(const ZoneTable& zone) {
    constexpr std::int64_t kMargin = 2 * kDay;  // more than any offset
    base_ = zone.changes.empty() ? zone.fixed_offset : zone.changes.front().before;
    from_ = zone.known_before_first || zone.changes.empty() ? INT64_MIN
                                                            : zone.changes.front().at + kMargin;
    until_ = zone.known_after_last || zone.changes.empty() ? INT64_MAX
                                                           : zone.changes.back().at - kMargin;
    for (const ZoneTable::Change& change : zone.changes) {
      if (change.before == change.after) continue;
      const Range range{change.at + std::min(change.before, change.after),
                        change.at + std::max(change.before, change.after), change.before,
                        change.after};
      if (!ranges_.empty() && range.low < ranges_.back().high) usable_ = false;
      ranges_.push_back(range);
    }
  }

  bool usable() const { return usable_; }

  Landing at(std::int64_t wall) const {
    if (wall < from_ || wall >= until_) return {Landing::kUnknown, 0, 0, wall + 1};
    auto next = std::upper_bound(ranges_.begin(), ranges_.end(), wall,
                                 [](std::int64_t w, const Range& r) { return w < r.low; });
    const std::int64_t next_low = next == ranges_.end() ? until_ : next->low;
    if (next == ranges_.begin()) return {Landing::kRegular, base_, 0, next_low};
    const Range& range = *(next - 1);
    if (wall >= range.high) return {Landing::kRegular, range.after, 0, next_low};
    if (range.after > range.before) return {Landing::kMissing, 0, 0, range.high};
    return {Landing::kRepeated, range.after, range.before, range.high};
  }

 private:
  struct Range {
    std::int64_t low, high;
    std::int32_t before, after;
  };
  std::vector<Range> ranges_;
  std::int32_t base_ = 0;
  std::int64_t from_ = INT64_MIN, until_ = INT64_MAX;
  bool usable_ = true;
};

// The seconds one interval adds when that is the same for every step from `fields`, or 0.
std::int64_t fixed_step(const IntervalRow& row, int count, const std::tm& fields) {
  if (row.add_months != 0 || row.add_years != 0) return 0;
  std::int64_t days = std::int64_t{row.add_days} * count;
  if (row.weekday_target != 0) {
    // Only once the time sits on the day before the target is each step whole weeks.
    if (fields.tm_wday != row.weekday_target - 1) return 0;
    days += std::int64_t{7} * count;
  }
  return days * kDay + std::int64_t{row.add_hours} * count * 3600 +
         std::int64_t{row.add_minutes} * count * 60;
}

}  // namespace

std::time_t convert_step(Platform& os, const std::tm& before, std::time_t before_time,
                         std::tm& stepped, std::time_t& raw) {
  const std::int64_t length = wall_seconds(stepped) - wall_seconds(before);
  raw = os.make_time(stepped);
  if (raw == -1 || raw > before_time) return raw;
  const std::time_t later = before_time + length;
  if (length <= 0 || !os.local_time(later, stepped)) return -1;
  std::tm check = stepped;
  return os.make_time(check) == -1 ? -1 : later;
}

std::int64_t wall_seconds(const std::tm& fields) {
  const std::int64_t month = fields.tm_mon;
  const std::int64_t year = fields.tm_year + 1900LL + floor_div(month, 12);
  const std::int64_t days =
      days_from_civil(year, month - floor_div(month, 12) * 12 + 1, 1) + fields.tm_mday - 1;
  return days * kDay + fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec;
}

void wall_fields(std::int64_t seconds, std::tm& fields) {
  const std::int64_t days = floor_div(seconds, kDay);
  const std::int64_t in_day = seconds - days * kDay;
  std::int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = static_cast<int>(in_day / 3600);
  fields.tm_min = static_cast<int>(in_day / 60 % 60);
  fields.tm_sec = static_cast<int>(in_day % 60);
  // 1 January 1970 was a Thursday.
  fields.tm_wday = static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);
  fields.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
}

CatchUp catch_up(Platform& os, const ZoneTable& zone, std::tm& schedule_time,
                 const IntervalRow& row, int count, std::time_t& next_run, std::time_t now) {
  const WallZone wall_zone(zone);
  if (!wall_zone.usable() || next_run == -1) return CatchUp::kCannotTell;

  std::tm fields = schedule_time;
  std::int64_t wall = wall_seconds(fields);
  std::int64_t time = next_run;
  // The conversion starts its search from the offset of its previous result, and where a
  // reading comes twice that start decides which one it gives. `hint` is that offset as
  // the step-by-step conversions would have left it; `hint_is_real` says the library
  // holds it already (no step was taken by arithmetic since its last conversion).
  bool hint_known = false;
  bool hint_is_real = true;
  std::int32_t hint = 0;
  std::tm hint_fields = {};  // a reading with one meaning, whose offset is `hint`
  auto prime = [&os](const std::tm& reading) {
    std::tm copy = reading;
    os.make_time(copy);
  };

  while (time <= now) {
    std::tm stepped = fields;
    if (!step_fields(stepped, row, count)) return CatchUp::kFailed;
    const std::int64_t landing_wall = wall_seconds(stepped);
    const Landing landing = wall_zone.at(landing_wall);
    const std::int64_t step = fixed_step(row, count, fields);

    // How many steps to take at once: every landing up to the end of this range lies in
    // it, so take as many as stay at or before now, or the first one after it.
    auto steps_to_take = [&](std::int32_t offset) -> std::int64_t {
      if (step == 0) return 1;
      const std::int64_t in_range =
          landing.end == INT64_MAX ? INT64_MAX / step : (landing.end - 1 - wall) / step;
      const std::int64_t to_pass =
          std::max<std::int64_t>(1, floor_div(now + offset - wall, step) + 1);
      return std::min(in_range, to_pass);
    };
    auto move_by_arithmetic = [&](std::int32_t offset) {
      wall = step == 0 ? landing_wall : wall + steps_to_take(offset) * step;
      wall_fields(wall, fields);
      time = wall - offset;
      hint_is_real = false;
    };

    if (landing.kind == Landing::kRegular) {
      move_by_arithmetic(landing.offset);
      hint_known = true;
      hint = landing.offset;
      hint_fields = fields;
      continue;
    }
    if (landing.kind == Landing::kRepeated && hint_known &&
        (hint == landing.offset || hint == landing.offset_two)) {
      // The conversion keeps the offset it starts from; the fields do not move.
      move_by_arithmetic(hint);
      continue;
    }
    // A reading that never comes, or one the table cannot place: convert for real, with
    // the library's starting offset as the step-by-step conversions would have left it.
    if (!hint_is_real) prime(hint_fields);
    std::time_t raw = 0;
    time = convert_step(os, fields, time, stepped, raw);
    if (time == -1) return CatchUp::kFailed;
    fields = stepped;
    wall = wall_seconds(fields);
    // The library keeps the offset between its result and the reading it was given; a
    // check of a step taken on the real clock (above) leaves a regular reading's.
    hint_is_real = true;
    hint = static_cast<std::int32_t>(raw == time ? landing_wall - time : wall - time);
    hint_fields = fields;
    hint_known = wall == landing_wall && wall_zone.at(wall).kind == Landing::kRegular;
  }

  // One conversion of the result fills the fields the arithmetic does not keep
  // (daylight-saving flag, zone) and checks it.
  if (!hint_is_real) {
    prime(hint_fields);
    std::tm check = fields;
    const std::time_t converted = os.make_time(check);
    if (converted == -1) return CatchUp::kFailed;
    if (converted != time) return CatchUp::kCannotTell;
    fields = check;
  }
  schedule_time = fields;
  next_run = time;
  return CatchUp::kDone;
}

}  // namespace quorvin
