/*
 * Turns yearly clock-change rules into UTC offsets. The rules come from a POSIX-style string or
 * from a Windows year record, and both parsers fill the same YearRules; a writer turns such rules
 * back into a string for one given year. RuleYears resolves the rules of a year to absolute
 * instants and keeps them in a small cache, which lookups refill, so even a query changes the
 * object. The single query and the listing of a year's changes both decide through offset_in_year,
 * so they agree.
 */
#include "calendar/rules.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "calendar/civil.h"

namespace quorvin {
namespace {

constexpr std::int64_t kDay = 86400;

// Days before each month, in a common year and in a leap year.
constexpr int kMonthStart[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

std::int64_t year_of_days(std::int64_t days) {
  std::int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  return year;
}

std::int64_t year_start(std::int64_t year) { return days_from_civil(year, 1, 1) * kDay; }

// The instant of a change in `year`, on a clock `offset` seconds east of UTC.
std::int64_t change_instant(const ChangeDay& change, std::int64_t year, std::int32_t offset) {
  const std::int64_t january_first = days_from_civil(year, 1, 1);
  const int leap = is_leap(year) ? 1 : 0;
  std::int64_t days = january_first;
  switch (change.kind) {
    case ChangeDay::kJulian:
      // This count leaves out 29 February, so day 60 is 1 March in every year: 59 days after 1
      // January in a common year, 60 in a leap year.
      days += change.day - 1 + (change.day >= 60 ? leap : 0);
      break;
    case ChangeDay::kDayOfYear:
      // Counted from 0 with 29 February included, so day 365 of a common year is 1 January of the
      // next.
      days += change.day;
      break;
    case ChangeDay::kDate:
      days = days_from_civil(year, change.month, change.day);
      break;
    case ChangeDay::kWeekOfMonth: {
      const std::int64_t first = january_first + kMonthStart[leap][change.month - 1];
      const int length = kMonthStart[leap][change.month] - kMonthStart[leap][change.month - 1];
      // Days from the 1st to the first such weekday, then whole weeks while they stay in the
      // month, so week 5 means the last one. For the second Sunday of March 2024, the 1st is a
      // Friday: 0 - 5 + 7 = 2, one week more is 9, giving 10 March.
      int day = change.weekday - weekday_from_days(first);
      if (day < 0) day += 7;
      for (int week = 1; week < change.week && day + 7 < length; ++week) day += 7;
      days = first + day;
      break;
    }
  }
  // The time is read on the clock in force before the change, so its offset is taken off: 02:00 at
  // -18000 is 07:00 UTC. A time below 0 or above 24 hours simply carries into another day.
  return days * kDay + change.time - offset;
}

// glibc counts the days of a year before 1970 from 1 January 1970, so that its changes
// fall in 1970; only times before 1970 see them.
std::int64_t glibc_change_instant(const ChangeDay& change, std::int64_t year, std::int32_t offset) {
  const std::int64_t instant = change_instant(change, year, offset);
  return year >= 1970 ? instant : instant - year_start(year);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A zone's name: three letters or more, or "<...>" around three or more of letters,
// digits, "+" and "-".
bool skip_name(std::string_view text, size_t& at) {
  size_t end = at;
  while (end < text.size() && is_letter(text[end])) ++end;
  // `at` moves only on success. A shorter run of letters falls through to the quoted form, which
  // then fails for want of a "<".
  if (end - at >= 3) {
    at = end;
    return true;
  }
  if (at >= text.size() || text[at] != '<') return false;
  end = at + 1;
  while (end < text.size() &&
         (is_letter(text[end]) || is_digit(text[end]) || text[end] == '+' || text[end] == '-')) {
    ++end;
  }
  // `end` is on the closing bracket, so end - at - 1 counts the characters inside: 3 for "<+05>".
  if (end >= text.size() || text[end] != '>' || end - at - 1 < 3) return false;
  at = end + 1;
  return true;
}

// "hh[:mm[:ss]]", each part up to 65535.
bool read_clock(std::string_view text, size_t& at, std::int32_t parts[3]) {
  parts[0] = parts[1] = parts[2] = 0;
  for (int part = 0; part < 3; ++part) {
    size_t i = at;
    if (part > 0) {
      if (i >= text.size() || text[i] != ':') break;
      ++i;
    }
    // A colon without a digit after it is not consumed: "2:" reads as 2 and leaves `at` on the
    // colon for the caller to judge. Only the hours are required.
    if (i >= text.size() || !is_digit(text[i])) {
      if (part == 0) return false;
      break;
    }
    std::int32_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      value = value * 10 + (text[i] - '0');
      // Testing after each digit keeps the next multiplication within 32 bits, however long the
      // run of digits.
      if (value > 65535) return false;
    }
    parts[part] = value;
    at = i;
  }
  return true;
}

// "[+-]hh[:mm[:ss]]" west of UTC, each part clamped as glibc does: the offset east.
bool read_offset(std::string_view text, size_t& at, std::int32_t& offset) {
  size_t i = at;
  bool west = true;
  // No sign counts as "+", which is west: "5" gives -18000 and "-5:30" gives 19800.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) west = text[i++] == '+';
  std::int32_t parts[3];
  if (!read_clock(text, i, parts)) return false;
  const std::int32_t seconds =
      std::min(parts[0], 24) * 3600 + std::min(parts[1], 59) * 60 + std::min(parts[2], 59);
  offset = west ? -seconds : seconds;
  at = i;
  return true;
}

// One change date with its optional "/time"; the default when the text has ended.
bool read_change(std::string_view text, size_t& at, bool start, ChangeDay& change) {
  // The comma is optional here because the caller may already have stepped over it, and at the end
  // of the text there is none.
  if (at < text.size() && text[at] == ',') ++at;
  change = ChangeDay();
  auto number = [&](int& value, int low, int high) {
    if (at >= text.size() || !is_digit(text[at])) return false;
    value = 0;
    while (at < text.size() && is_digit(text[at])) {
      value = value * 10 + (text[at++] - '0');
      // Stopping at the first value past `high` also keeps a long run of digits from overflowing.
      if (value > high) return false;
    }
    return value >= low;
  };
  // Reached for both dates when the rule gives none, and for the end date alone when only the
  // start is given.
  if (at == text.size()) {
    change.kind = ChangeDay::kWeekOfMonth;
    change.month = start ? 3 : 11;
    change.week = start ? 2 : 1;
  } else if (text[at] == 'J') {
    ++at;
    change.kind = ChangeDay::kJulian;
    if (!number(change.day, 1, 365)) return false;
  } else if (is_digit(text[at])) {
    change.kind = ChangeDay::kDayOfYear;
    if (!number(change.day, 0, 365)) return false;
  } else if (text[at] == 'M') {
    ++at;
    change.kind = ChangeDay::kWeekOfMonth;
    // Each bounds test must come before the `text[at++]` it guards; the index moves past the dot
    // as part of the test.
    if (!number(change.month, 1, 12) || at >= text.size() || text[at++] != '.' ||
        !number(change.week, 1, 5) || at >= text.size() || text[at++] != '.' ||
        !number(change.weekday, 0, 6)) {
      return false;
    }
  } else {
    return false;
  }
  // The hour used when no "/time" follows, for default dates as well.
  change.time = 2 * 3600;
  if (at < text.size() && text[at] == '/') {
    ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    std::int32_t parts[3];
    if (!read_clock(text, at, parts)) return false;
    const std::int32_t seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    change.time = negative ? -seconds : seconds;
  }
  // Anything but a comma or the end after a date makes the whole rule invalid.
  return at == text.size() || text[at] == ',';
}

bool change_from_windows(const WindowsSystemTime& at, ChangeDay& change) {
  if (at.month < 1 || at.month > 12 || at.hour > 23 || at.minute > 59 || at.second > 59 ||
      at.milliseconds > 999) {
    return false;
  }
  change = ChangeDay();
  change.month = at.month;
  // Year 0 marks a yearly rule, where the day field holds the week of the month, 1 to 5, with 5
  // the last. Otherwise the day field is a day of the month.
  if (at.year == 0) {
    if (at.day_of_week > 6 || at.day < 1 || at.day > 5) return false;
    change.kind = ChangeDay::kWeekOfMonth;
    change.week = at.day;
    change.weekday = at.day_of_week;
  } else {
    if (at.day < 1 || at.day > 31) return false;
    change.kind = ChangeDay::kDate;
    change.day = at.day;
  }
  // A change at the last millisecond of a day comes at midnight.
  change.time = at.hour * 3600 + at.minute * 60 + at.second + (at.milliseconds >= 500 ? 1 : 0);
  return true;
}

// "h[:mm[:ss]]" of a count of seconds, with its sign when negative.
std::string clock_text(std::int64_t seconds) {
  const char* sign = seconds < 0 ? "-" : "";
  if (seconds < 0) seconds = -seconds;
  const long long hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
  // Each text below fits its buffer whatever the numbers: snprintf has nothing to report.
  char text[48];
  // Trailing zero parts are dropped, but zero minutes stay when seconds follow: 19800 gives
  // "5:30", 3605 gives "1:00:05".
  if (rest != 0) {
    std::snprintf(text, sizeof text, "%s%lld:%02lld:%02lld", sign, hours, minutes, rest);
  } else if (minutes != 0) {
    std::snprintf(text, sizeof text, "%s%lld:%02lld", sign, hours, minutes);
  } else {
    std::snprintf(text, sizeof text, "%s%lld", sign, hours);
  }
  return text;
}

// "<+0530>" for an offset east of UTC.
std::string offset_name(std::int32_t offset) {
  // Seconds are dropped from the name only; the exact offset is written after it by clock_text.
  const long minutes = (offset < 0 ? -static_cast<long>(offset) : offset) / 60;
  char text[24];  // holds the longest offset: snprintf has nothing to report
  std::snprintf(text, sizeof text, "<%c%02ld%02ld>", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::string change_text(const ChangeDay& change, std::int64_t year) {
  char text[48];  // holds the longest day of change: snprintf has nothing to report
  switch (change.kind) {
    case ChangeDay::kJulian:
      std::snprintf(text, sizeof text, "J%d", change.day);
      break;
    case ChangeDay::kDayOfYear:
      std::snprintf(text, sizeof text, "%d", change.day);
      break;
    case ChangeDay::kDate:
      // A fixed date is written as a zero-based day of the year, which holds for `year` alone: 31
      // March is 90 in 2024 but 89 in 2023.
      std::snprintf(text, sizeof text, "%lld",
                    static_cast<long long>(days_from_civil(year, change.month, change.day) -
                                           days_from_civil(year, 1, 1)));
      break;
    case ChangeDay::kWeekOfMonth:
      std::snprintf(text, sizeof text, "M%d.%d.%d", change.month, change.week, change.weekday);
      break;
  }
  return std::string(text) + "/" + clock_text(change.time);
}

}  // namespace

// Without daylight saving, an offset of 19800 gives "<+0530>-5:30". Fixed dates make the result
// valid for `year` only.
std::string posix_rule_text(const YearRules& rules, std::int64_t year) {
  // The rule string counts its offsets west of UTC.
  std::string text = offset_name(rules.standard_offset) + clock_text(-rules.standard_offset);
  if (!rules.has_daylight) return text;
  return text + offset_name(rules.daylight_offset) + clock_text(-rules.daylight_offset) + "," +
         change_text(rules.daylight_start, year) + "," + change_text(rules.daylight_end, year);
}

// On failure `rules` may be left partly filled, so callers must not use it then.
bool parse_posix_rule(std::string_view text, YearRules& rules) {
  rules = YearRules();
  size_t at = 0;
  if (!skip_name(text, at) || !read_offset(text, at, rules.standard_offset)) return false;
  rules.daylight_offset = rules.standard_offset;
  if (at == text.size()) return true;
  if (!skip_name(text, at)) return false;
  rules.has_daylight = true;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset, which
  // is absent when a comma or the end comes next.
  rules.daylight_offset = rules.standard_offset + 3600;
  if (at < text.size() && text[at] != ',' && !read_offset(text, at, rules.daylight_offset)) {
    return false;
  }
  // A lone trailing comma counts as no dates at all, so it is skipped before `default_dates` is
  // set.
  if (text.substr(at) == ",") ++at;
  rules.default_dates = at == text.size();
  // The order matters: both calls advance the same `at`, so the start date must be read first.
  return read_change(text, at, true, rules.daylight_start) &&
         read_change(text, at, false, rules.daylight_end) && at == text.size();
}

bool rules_from_windows(const WindowsZoneYear& zone, YearRules& rules) {
  rules = YearRules();
  constexpr std::int64_t kMostMinutes = 26 * 60;
  // A bias is in minutes west of UTC, hence the minus sign: a bias of 300 with a daylight bias of
  // -60 gives -240 minutes, or -14400 seconds. The 64-bit sum cannot overflow, and the limit keeps
  // the product with 60 within 32 bits.
  const std::int64_t standard = -(std::int64_t{zone.bias} + zone.standard_bias);
  const std::int64_t daylight = -(std::int64_t{zone.bias} + zone.daylight_bias);
  if (standard < -kMostMinutes || standard > kMostMinutes) return false;
  rules.standard_offset = rules.daylight_offset = static_cast<std::int32_t>(standard * 60);
  // Month 0 in either date means no daylight saving; the daylight bias is then ignored, even if
  // out of range.
  if (zone.standard_date.month == 0 || zone.daylight_date.month == 0) return true;
  if (daylight < -kMostMinutes || daylight > kMostMinutes) return false;
  rules.daylight_offset = static_cast<std::int32_t>(daylight * 60);
  rules.has_daylight = true;
  return change_from_windows(zone.daylight_date, rules.daylight_start) &&
         change_from_windows(zone.standard_date, rules.daylight_end);
}

RuleYears::RuleYears(const YearRules& every_year) : every_year_(every_year) {}

RuleYears::RuleYears(WindowsSource source, int last_distinct_year)
    : source_(std::move(source)), last_distinct_year_(last_distinct_year), local_years_(true) {}

const RuleYears::Year& RuleYears::year_rules(std::int64_t year) {
  // The low two bits pick the slot, so a year and its two neighbours never evict one another. A
  // returned reference is overwritten once a year a multiple of 4 away is asked for.
  Year& slot = cache_[year & 3];
  if (slot.year == year) return slot;
  const YearRules* rules = &every_year_;
  if (source_) {
    // Windows knows the years 1601 to 30827.
    const int asked = static_cast<int>(
        std::max<std::int64_t>(1601, std::min<std::int64_t>(year, last_distinct_year_)));
    // Years beyond the limits share one clamped year, so running through them asks the source just
    // once.
    if (asked != fetched_year_) {
      WindowsZoneYear zone;
      // A failed fetch leaves default rules, not half-filled ones, and is remembered like a
      // success until another year is fetched.
      if (!source_(asked, zone) || !rules_from_windows(zone, fetched_)) fetched_ = YearRules();
      fetched_year_ = asked;
    }
    rules = &fetched_;
  }
  slot.year = year;
  slot.standard = rules->standard_offset;
  slot.daylight = rules->daylight_offset;
  slot.has_daylight = rules->has_daylight;
  if (slot.has_daylight) {
    auto instant = local_years_ ? change_instant : glibc_change_instant;
    // Daylight saving starts on a clock showing standard time and ends on one showing daylight
    // time, so each change takes the offset before it. Without daylight saving both fields keep
    // old values, so readers must test `has_daylight` first.
    slot.start = instant(rules->daylight_start, year, rules->standard_offset);
    slot.end = instant(rules->daylight_end, year, rules->daylight_offset);
  }
  return slot;
}

std::int32_t RuleYears::offset_in_year(std::int64_t t, std::int64_t year, std::int64_t low,
                                       std::int64_t high, bool& daylight) {
  const Year* rules = &year_rules(year);
  if (local_years_) {
    // Near New Year the local year may differ from the UTC year. At +3600, an instant 1800 seconds
    // before `high` already reads as next year and takes that year's rules.
    const std::int64_t local = t + rules->standard;
    if (local < low) {
      rules = &year_rules(year - 1);
    } else if (local >= high) {
      rules = &year_rules(year + 1);
    }
  }
  daylight = false;
  if (!rules->has_daylight) return rules->standard;
  // Where daylight saving ends before it starts, the year begins and ends in it.
  daylight = rules->start > rules->end ? (t < rules->end || t >= rules->start)
                                       : (t >= rules->start && t < rules->end);
  return daylight ? rules->daylight : rules->standard;
}

std::int32_t RuleYears::offset_at(std::int64_t t, bool& daylight) {
  // Rounding down matters before 1970: -1 falls on day -1, in 1969, where plain division would
  // give day 0.
  const std::int64_t year = year_of_days(floor_div(t, kDay));
  return offset_in_year(t, year, year_start(year), year_start(year + 1), daylight);
}

void RuleYears::changes_in_year(std::int64_t year, std::int32_t& offset, bool& daylight,
                                std::vector<OffsetChange>& out) {
  // On entry `offset` and `daylight` hold the state just before the year, and on return the state
  // at its end, so years must be passed in ascending order for the changes to join up.
  const std::int64_t low = year_start(year), high = year_start(year + 1);
  // Within a UTC year the offset can change only where daylight saving starts or ends, and
  // where the rules are those of the local year, also where that year turns and where the
  // neighbours' daylight saving starts or ends: at most nine points, kept in order.
  std::int64_t points[9];
  int count = 0;
  points[count++] = low;
  auto consider = [&](std::int64_t point) {
    // `low` is already in the list, and `high` belongs to the next year.
    if (point <= low || point >= high) return;
    int i = count++;
    // Insertion keeps the points sorted; `points[0]` is `low`, below any point let in, so the loop
    // stops there without an index test.
    for (; points[i - 1] > point; --i) points[i] = points[i - 1];
    points[i] = point;
  };
  const std::int64_t reach = local_years_ ? 1 : 0;
  if (local_years_) {
    const std::int32_t standard = year_rules(year).standard;
    consider(low - standard);
    consider(high - standard);
  }
  for (std::int64_t near = year - reach; near <= year + reach; ++near) {
    const Year& rules = year_rules(near);
    if (!rules.has_daylight) continue;
    const std::int64_t start = rules.start, end = rules.end;
    consider(start);
    consider(end);
  }
  for (int i = 0; i < count; ++i) {
    bool point_daylight = false;
    const std::int32_t point_offset = offset_in_year(points[i], year, low, high, point_daylight);
    // Points are only candidates: duplicates and those that alter nothing drop out here. A change
    // of the flag alone still counts as a change.
    if (point_offset == offset && point_daylight == daylight) continue;
    out.push_back({points[i], point_offset, point_daylight});
    offset = point_offset;
    daylight = point_daylight;
  }
}

}  // namespace quorvin
