#include "calendar/zone.h"

#include <algorithm>
#include <utility>

#include "calendar/civil.h"

namespace quorvin {
namespace {

constexpr std::int64_t kDay = 86400;
// Wider than any offset plus any leap-second correction.
constexpr std::int64_t kReach = 2 * kDay;
// Rules are followed from before the first instant the calendar gives to past the last.
constexpr std::int64_t kFirstRuleYear = 1969;
constexpr std::int64_t kLastRuleYear = 10002;
constexpr std::int64_t kFirstYearField = 1970 - 1900;
constexpr std::int64_t kLastYearField = 9999 - 1900;
// Readings farther out than this are far past the year 9999, and no sum overflows.
constexpr std::int64_t kFarthestWall = std::int64_t{1} << 50;
// The start of the first period: before every time a file may hold, and far enough from
// the end of 64 bits that an offset can be added to it.
constexpr std::int64_t kBeginning = -(std::int64_t{1} << 62);

std::int64_t year_start(std::int64_t year) { return days_from_civil(year, 1, 1) * kDay; }

std::int64_t year_of(std::int64_t t) {
  std::int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(floor_div(t, kDay), year, month, day);
  return year;
}

}  // namespace

std::string zone_rule(const ZoneDescription& description, std::int64_t year) {
  YearRules rules;
  if (description.windows) {
    WindowsZoneYear windows;
    if (year < 1 || year > 30827 || !description.windows(static_cast<int>(year), windows) ||
        !rules_from_windows(windows, rules)) {
      return "UTC0";
    }
    return posix_rule_text(rules, year);
  }
  ZoneFile file;
  if (description.file && parse_zone_file(*description.file, file)) {
    return parse_posix_rule(file.rule, rules) ? file.rule : std::string();
  }
  return parse_posix_rule(description.name, rules) ? description.name : "UTC0";
}

Zone::Zone(const ZoneDescription& description) {
  if (description.windows) {
    load_rules(RuleYears(description.windows, description.last_distinct_year));
    return;
  }
  ZoneFile file;
  if (description.file && parse_zone_file(*description.file, file)) {
    load_file(file);
    return;
  }
  YearRules rules;
  if (description.default_rules && parse_posix_rule(description.name, rules) &&
      rules.default_dates && parse_zone_file(*description.default_rules, file) &&
      take_offsets(file, rules.standard_offset, rules.daylight_offset)) {
    load_file(file);
    return;
  }
  *this = from_rule(description.name);
}

Zone Zone::from_rule(const std::string& rule) {
  Zone zone;
  YearRules rules;
  if (parse_posix_rule(rule, rules)) {
    zone.load_rules(RuleYears(rules));
  } else {
    zone.push(kBeginning, false);
  }
  return zone;
}

void Zone::load_file(const ZoneFile& file) {
  leaps_ = file.leaps;
  // Before the first transition (or without any) the first standard-time type holds.
  std::size_t first = 0;
  while (first < file.types.size() && file.types[first].daylight) ++first;
  if (first == file.types.size()) first = 0;
  type_offset_ = file.types[first].utc_offset;
  type_daylight_ = file.types[first].daylight;
  push(kBeginning, false);

  YearRules rules;
  const bool has_rules = !file.transitions.empty() && parse_posix_rule(file.rule, rules);
  const std::size_t from_table = file.transitions.size() - (has_rules ? 1 : 0);
  for (std::size_t i = 0; i < from_table; ++i) {
    const ZoneFile::Type& type = file.types[file.transitions[i].type];
    add_type(file.transitions[i].at, type.utc_offset, type.daylight);
  }
  if (!has_rules) {
    add_leaps_before(INT64_MAX);
    return;
  }
  follow_rules_after(file.transitions.back().at, rules);
}

void Zone::follow_rules_after(std::int64_t last, const YearRules& rules) {
  RuleYears years(rules);
  bool daylight = false;
  const std::int32_t offset = years.offset_at(last, daylight);
  add_type(last, offset, daylight);
  rules_.emplace(std::move(years));
  if (year_of(last) < kFirstRuleYear) {
    // A table that ends long before any time the calendar gives (zic writes -2^59): the
    // rules are followed from the first year it gives, not year by year from there.
    const std::int64_t from = year_start(kFirstRuleYear);
    bool from_daylight = false;
    const std::int32_t from_offset = rules_->offset_at(from, from_daylight);
    add_type(from, from_offset, from_daylight);
    next_year_ = kFirstRuleYear;
    covered_until_ = from;
    add_leaps_before(covered_until_);
    return;
  }
  next_year_ = year_of(last);
  covered_until_ = last;
  std::vector<OffsetChange> changes;
  std::int32_t state = offset;
  bool state_daylight = daylight;
  rules_->changes_in_year(next_year_, state, state_daylight, changes);
  for (const OffsetChange& change : changes) {
    if (change.at > last) add_type(change.at, change.offset, change.daylight);
  }
  ++next_year_;
  covered_until_ = std::max(last + 1, year_start(next_year_));
  add_leaps_before(covered_until_);
}

void Zone::load_rules(RuleYears rules) {
  rules_.emplace(std::move(rules));
  rules_only_ = true;
  restart_rules(kFirstRuleYear);
  covered_from_ = INT64_MAX;  // the first time asked for sets the start
}

void Zone::restart_rules(std::int64_t year) {
  periods_.clear();
  next_year_ = year;
  type_offset_ = rules_->offset_at(year_start(year), type_daylight_);
  push(kBeginning, false);
  covered_until_ = year_start(year);
  // Before the first year the calendar gives, its first offset stands.
  covered_from_ = year == kFirstRuleYear ? INT64_MIN : covered_until_;
}

void Zone::push(std::int64_t at, bool leap_second) {
  periods_.push_back({at, type_offset_, type_offset_ - correction_, type_daylight_, leap_second});
}

void Zone::add_leaps_before(std::int64_t before) {
  for (; leaps_done_ < leaps_.size() && leaps_[leaps_done_].at < before; ++leaps_done_) {
    const ZoneFile::Leap& leap = leaps_[leaps_done_];
    const bool inserted = leap.correction > correction_;
    correction_ = leap.correction;
    if (periods_.back().start == leap.at) {
      periods_.back().wall_offset = type_offset_ - correction_;
      periods_.back().leap_second = inserted;
    } else {
      push(leap.at, inserted);
    }
  }
}

void Zone::add_type(std::int64_t at, std::int32_t utc_offset, bool daylight) {
  add_leaps_before(at);
  if (utc_offset == type_offset_ && daylight == type_daylight_) return;
  type_offset_ = utc_offset;
  type_daylight_ = daylight;
  if (periods_.back().start == at) {
    periods_.back() = {at, type_offset_, type_offset_ - correction_, type_daylight_,
                       periods_.back().leap_second};
  } else {
    push(at, false);
  }
  // A leap second at the same instant is applied on top.
  add_leaps_before(at + 1);
}

void Zone::cover(std::int64_t t) {
  std::vector<OffsetChange> changes;
  while (covered_until_ <= t && rules_ && next_year_ <= kLastRuleYear) {
    changes.clear();
    std::int32_t offset = type_offset_;
    bool daylight = type_daylight_;
    rules_->changes_in_year(next_year_, offset, daylight, changes);
    for (const OffsetChange& change : changes) add_type(change.at, change.offset, change.daylight);
    ++next_year_;
    covered_until_ = year_start(next_year_);
    add_leaps_before(covered_until_);
  }
  if (next_year_ > kLastRuleYear) {
    // Past the last year the calendar gives, the last offset stands.
    add_leaps_before(INT64_MAX);
    covered_until_ = INT64_MAX;
  }
}

std::size_t Zone::index_at(std::int64_t t) {
  // Rules alone are followed from the year before the first time asked for, and from that
  // of an earlier or a much later time again when one is asked for: a run needs a few
  // years at most, and a next time far ahead is no reason to follow every year up to it.
  constexpr std::int64_t kJump = 2 * 366 * kDay;
  if (rules_only_ &&
      (t < covered_from_ || (covered_until_ != INT64_MAX && t - covered_until_ >= kJump))) {
    restart_rules(
        std::clamp(year_of(std::max(t, -kFarthestWall)) - 1, kFirstRuleYear, kLastRuleYear));
  }
  cover(t);
  const auto after = std::upper_bound(periods_.begin(), periods_.end(), t,
                                      [](std::int64_t v, const Period& p) { return v < p.start; });
  return static_cast<std::size_t>(after - periods_.begin()) - 1;
}

const Period& Zone::period_at(std::int64_t t, std::int64_t& end) {
  const std::size_t i = index_at(t);
  end = i + 1 < periods_.size() ? periods_[i + 1].start : covered_until_;
  return periods_[i];
}

bool Zone::local_time(std::int64_t t, std::tm& out) {
  if (t < -kFarthestWall || t > kFarthestWall) return false;
  const Period& period = periods_[index_at(t)];
  std::tm fields = {};
  if (!wall_fields(t + period.wall_offset, fields)) return false;
  // The inserted second reads as second 60 of the minute before.
  if (period.leap_second && t == period.start) ++fields.tm_sec;
  fields.tm_isdst = period.daylight ? 1 : 0;
  out = fields;
  return true;
}

int Zone::readings(std::int64_t wall, std::int64_t found[4], bool second_60) {
  int count = 0;
  std::size_t i = index_at(wall - kReach);
  index_at(wall + kReach);  // covers the whole window
  for (; i < periods_.size() && periods_[i].start <= wall + kReach; ++i) {
    const Period& period = periods_[i];
    const std::int64_t end = i + 1 < periods_.size() ? periods_[i + 1].start : INT64_MAX;
    std::int64_t t = wall - period.wall_offset;
    if (t < period.start || t >= end) continue;
    if (period.leap_second && t == period.start) {
      // The inserted second shows `wall`, a second 59, as second 60. A search for second
      // 60 finds it as the second before it (the caller adds the one), unless that second
      // reads `wall` itself, as it does where the offset stays.
      if (!second_60 || (count > 0 && found[count - 1] == t - 1)) continue;
      --t;
    }
    if (count < 4) found[count++] = t;
  }
  return count;
}

std::int64_t Zone::instant_of(std::tm& fields, Pick pick) {
  // The search keeps seconds to 0..59 and adds the rest after it, as mktime does, so that
  // second 60 names an inserted second where there is one.
  const int second = std::clamp(fields.tm_sec, 0, 59);
  std::tm reading = fields;
  reading.tm_sec = second;
  const std::int64_t wall = wall_seconds(reading);
  if (wall < -kFarthestWall || wall > kFarthestWall) return -1;

  // The seconds added after the search count when the pick compares instants.
  const std::int64_t added = fields.tm_sec - second;
  std::int64_t found[4];
  const int count = readings(wall, found, fields.tm_sec == 60);
  std::int64_t t = 0;
  if (count > 0) {
    t = picked(found, count, pick, added);
  } else if (!skipped_instant(wall, t)) {
    return -1;
  }
  t += added;
  std::tm result;
  if (!local_time(t, result) || result.tm_year > kLastYearField ||
      (t < 0 && result.tm_year < kFirstYearField)) {
    return -1;
  }
  fields = result;
  return t;
}

std::int64_t Zone::picked(const std::int64_t found[], int count, Pick pick, std::int64_t added) {
  if (count == 1) return found[0];
  for (int i = 0; i < count; ++i) {
    std::int64_t end = 0;
    if ((pick.kind == Pick::kOffset && period_at(found[i], end).utc_offset == pick.value) ||
        (pick.kind == Pick::kFirstAfter && found[i] + added > pick.value)) {
      return found[i];
    }
  }
  return found[count - 1];
}

bool Zone::skipped_instant(std::int64_t wall, std::int64_t& t) {
  // The C library's probing: each guess moves by what its reading is off from `wall`. In a
  // skip no reading matches, and the guesses swing between the two offsets around it; the
  // library stops at the first guess that repeats the one two back, unless it leaves
  // daylight-saving time where the guess before was in it.
  constexpr int kProbes = 6;
  std::int64_t guess = wall, two_back = wall, one_back = wall;
  bool one_back_daylight = false;
  for (int probe = 0; probe < kProbes; ++probe) {
    const Period& period = periods_[index_at(guess)];
    const bool daylight = period.daylight;
    // The inserted second shows second 60, as the library counts it.
    const std::int64_t shown =
        guess + period.wall_offset + (period.leap_second && guess == period.start ? 1 : 0);
    if (shown == wall) {
      t = guess + (shown != guess + period.wall_offset ? 1 : 0);
      return true;
    }
    if (guess == two_back && guess != one_back && one_back_daylight <= daylight) {
      t = guess;
      return true;
    }
    two_back = one_back;
    one_back = guess;
    one_back_daylight = daylight;
    guess += wall - shown;
  }
  return false;
}

std::optional<std::int32_t> Zone::repeated_offset(std::int64_t t) {
  if (t < -kFarthestWall || t > kFarthestWall) return std::nullopt;
  const Period period = periods_[index_at(t)];
  std::int64_t found[4];
  if (readings(t + period.wall_offset, found) < 2) return std::nullopt;
  return period.utc_offset;
}

}  // namespace quorvin
