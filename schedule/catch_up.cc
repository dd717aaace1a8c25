#include "schedule/catch_up.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/civil_days.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMargin = 2 * kDay;  // more than any offset

// What the arithmetic takes a zone to hold: the oldest change in the zone database is in
// 1835, no time the calendar gives lies past the year 9999, and the widest offsets ever
// used are under 16 hours.
constexpr std::int64_t kFirstChange = -5364662400;  // 1800-01-01 00:00 UTC
constexpr std::int64_t kLastChange = 253402300800;  // 10000-01-01 00:00 UTC
constexpr std::int32_t kWidestOffset = 26 * 3600;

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
    // Changes and offsets beyond these are no zone's, and the sums below would not fit.
    if (!zone_holds(zone)) {
      usable_ = false;
      return;
    }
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

  static bool offset_holds(std::int32_t offset) {
    return offset >= -kWidestOffset && offset <= kWidestOffset;
  }
  static bool zone_holds(const ZoneTable& zone) {
    if (!offset_holds(zone.fixed_offset)) return false;
    return std::all_of(zone.changes.begin(), zone.changes.end(), [](const auto& change) {
      return change.at >= kFirstChange && change.at < kLastChange && offset_holds(change.before) &&
             offset_holds(change.after);
    });
  }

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

namespace {

// Where a reading comes twice, the conversion gives the one with the offset it starts its
// search from, the offset of its previous result (Platform::make_time). The stepper keeps
// that offset as the step-by-step conversions would have left it.
struct SearchStart {
  enum State {
    kUnknown,  // the last conversion landed where the table cannot tell: the library's own
    kHeld,     // the library holds `offset` now
    kOwed,     // steps were taken by arithmetic since; converting `reading` gives it `offset`
  };
  State state = kUnknown;
  std::int32_t offset = 0;
  std::tm reading = {};  // a reading with one meaning, whose offset is `offset`
};

// Steps from one reading and its conversion, by arithmetic where the zone tells the
// answer, by a conversion where it does not.
class Stepper {
 public:
  Stepper(Platform& os, const WallZone& zone, const IntervalRow& row, int count,
          const std::tm& fields, std::time_t time)
      : os_(os),
        zone_(zone),
        row_(row),
        count_(count),
        fields_(fields),
        wall_(wall_seconds(fields)),
        time_(time) {}

  std::int64_t time() const { return time_; }

  // Takes the next step, and with it every later one that lands in the same stretch of
  // the zone and stays at or before `now`. False when a step cannot be represented.
  bool step(std::int64_t now) {
    std::tm stepped = fields_;
    if (!step_fields(stepped, row_, count_)) return false;
    const std::int64_t landing_wall = wall_seconds(stepped);
    const Landing landing = zone_.at(landing_wall);
    if (landing.kind == Landing::kRegular) {
      skip(landing, landing_wall, landing.offset, now);
      start_ = {SearchStart::kOwed, landing.offset, fields_};
      return true;
    }
    if (landing.kind == Landing::kRepeated && start_.state != SearchStart::kUnknown &&
        (start_.offset == landing.offset || start_.offset == landing.offset_two)) {
      // The conversion keeps the offset it starts from; the fields do not move.
      skip(landing, landing_wall, start_.offset, now);
      start_.state = SearchStart::kOwed;
      return true;
    }
    // A reading that never comes, or one the table cannot place.
    return convert(stepped, landing_wall);
  }

  // Gives the fields and time reached; kCannotTell when the library disagrees with the
  // arithmetic, and then changes nothing.
  CatchUp finish(std::tm& fields, std::time_t& next_run) {
    if (start_.state == SearchStart::kOwed) {
      // One conversion of the result fills the fields the arithmetic does not keep
      // (daylight-saving flag, zone) and checks it.
      settle_start();
      std::tm check = fields_;
      const std::time_t converted = os_.make_time(check);
      if (converted == -1) return CatchUp::kFailed;
      if (converted != time_) return CatchUp::kCannotTell;
      fields_ = check;
    }
    fields = fields_;
    next_run = static_cast<std::time_t>(time_);
    return CatchUp::kDone;
  }

 private:
  // Moves by arithmetic at `offset`: every landing up to the end of this stretch lies in
  // it, so as many steps as stay at or before now, or the first one after it.
  void skip(const Landing& landing, std::int64_t landing_wall, std::int32_t offset,
            std::int64_t now) {
    const std::int64_t step = fixed_step(row_, count_, fields_);
    if (step == 0) {
      wall_ = landing_wall;
    } else {
      const std::int64_t in_stretch =
          landing.end == INT64_MAX ? INT64_MAX / step : (landing.end - 1 - wall_) / step;
      const std::int64_t to_pass =
          std::max<std::int64_t>(1, floor_div(now + offset - wall_, step) + 1);
      wall_ += std::min(in_stretch, to_pass) * step;
    }
    wall_fields(wall_, fields_);
    time_ = wall_ - offset;
  }

  // Converts `stepped` for real, with the library's starting offset as the step-by-step
  // conversions would have left it.
  bool convert(std::tm& stepped, std::int64_t landing_wall) {
    settle_start();
    std::time_t raw = 0;
    const std::time_t converted =
        convert_step(os_, fields_, static_cast<std::time_t>(time_), stepped, raw);
    if (converted == -1) return false;
    fields_ = stepped;
    wall_ = wall_seconds(fields_);
    time_ = converted;
    // The library keeps the offset between its result and the reading it was given; a
    // check of a step taken on the real clock leaves a regular reading's.
    const std::int64_t offset = raw == converted ? landing_wall - time_ : wall_ - time_;
    if (wall_ == landing_wall && zone_.at(wall_).kind == Landing::kRegular) {
      start_ = {SearchStart::kHeld, static_cast<std::int32_t>(offset), fields_};
    } else {
      start_.state = SearchStart::kUnknown;
    }
    return true;
  }

  // Gives the library the starting offset it would hold by now.
  void settle_start() {
    if (start_.state != SearchStart::kOwed) return;
    std::tm copy = start_.reading;
    os_.make_time(copy);
    start_.state = SearchStart::kHeld;
  }

  Platform& os_;
  const WallZone& zone_;
  const IntervalRow& row_;
  const int count_;
  std::tm fields_;     // the reading reached, normalised
  std::int64_t wall_;  // its wall-clock seconds
  std::int64_t time_;  // its conversion
  SearchStart start_;
};

}  // namespace

CatchUp catch_up(Platform& os, const ZoneTable& zone, std::tm& schedule_time,
                 const IntervalRow& row, int count, std::time_t& next_run, std::time_t now) {
  if (next_run < 0 || next_run >= kLastChange + kMargin) return CatchUp::kCannotTell;
  // No time the calendar gives lies this late, so no step gets past `now`.
  if (now >= kLastChange + kMargin) return CatchUp::kFailed;
  const WallZone wall_zone(zone);
  if (!wall_zone.usable()) return CatchUp::kCannotTell;
  Stepper stepper(os, wall_zone, row, count, schedule_time, next_run);
  while (stepper.time() <= now) {
    if (!stepper.step(now)) return CatchUp::kFailed;
  }
  return stepper.finish(schedule_time, next_run);
}

}  // namespace quorvin
