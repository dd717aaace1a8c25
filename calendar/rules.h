// A zone's yearly rules: POSIX TZ rule strings (from TZ or a zone file's footer) and
// Windows' per-year rules, and the changes of offset they make in a year.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// The day of a year on which the offset changes, and the time of day of the change on the
// clock that holds until then.
struct ChangeDay {
  enum Kind : std::uint8_t {
    kJulian,       // day `day` from 1 to 365, 29 February never counted ("Jn")
    kDayOfYear,    // day `day` from 0 to 365, 29 February counted ("n")
    kWeekOfMonth,  // weekday `weekday` of week `week` (5: the last) of `month` ("Mm.w.d")
    kDate,         // day `day` of `month`
  };
  Kind kind = kDayOfYear;
  int month = 1;    // 1 to 12
  int week = 1;     // 1 to 5
  int weekday = 0;  // 0 = Sunday
  int day = 0;
  std::int32_t time = 0;  // seconds after that day's midnight: may be negative or past a day
};

// The rules of one year.
struct YearRules {
  std::int32_t standard_offset = 0;  // seconds east of UTC
  std::int32_t daylight_offset = 0;
  bool has_daylight = false;
  ChangeDay daylight_start;    // on the standard-time clock
  ChangeDay daylight_end;      // on the daylight-saving clock
  bool default_dates = false;  // daylight saving without dates: these are the defaults
};

// Reads a POSIX TZ rule string ("EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30") as glibc reads
// one; a daylight-saving zone without dates gets "M3.2.0,M11.1.0" and `default_dates`
// (glibc takes such a zone's dates from its rules file where one is installed). False when
// `text` is not such a string.
bool parse_posix_rule(std::string_view text, YearRules& rules);

// The rule string of `rules` as they hold in `year`: parse_posix_rule reads it back to the
// same offsets and changes. A change on a date of that one year is written as its day of
// the year. Names are the offsets ("<+0100>").
std::string posix_rule_text(const YearRules& rules, std::int64_t year);

// Windows' SYSTEMTIME, as a zone's change dates use it: with `year` 0, weekday
// `day_of_week` of week `day` (1 to 5, 5: the last) of `month`; else the date itself.
struct WindowsSystemTime {
  std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0;
  std::uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// The part of Windows' TIME_ZONE_INFORMATION that holds a year's rules: biases in minutes
// west of UTC (UTC = local time + bias); `standard_date.month` 0 means no daylight saving.
struct WindowsZoneYear {
  std::int32_t bias = 0, standard_bias = 0, daylight_bias = 0;
  WindowsSystemTime standard_date, daylight_date;
};

// The rules of one year of a Windows zone; false when they make no sense.
bool rules_from_windows(const WindowsZoneYear& zone, YearRules& rules);

// A year's rules as Windows gives them, asked for once per year used; false when they
// cannot be had.
using WindowsSource = std::function<bool(int year, WindowsZoneYear& zone)>;

// One change of offset: from `at` on, `offset` seconds east of UTC.
struct OffsetChange {
  std::int64_t at;
  std::int32_t offset;
  bool daylight;
};

// The offsets yearly rules give, year by year. Rules from a string hold every year and an
// instant takes those of its UTC year, as glibc takes them; Windows' rules may differ from
// year to year (the years after `last_distinct_year` have that year's) and an instant takes
// those of its local year.
class RuleYears {
 public:
  explicit RuleYears(const YearRules& every_year);
  RuleYears(WindowsSource source, int last_distinct_year);

  // The offset at `t`.
  std::int32_t offset_at(std::int64_t t, bool& daylight);

  // Appends the changes within UTC year `year`, in order, to `out`; `offset` and `daylight`
  // hold the offset in force before the year and get the one at its end.
  void changes_in_year(std::int64_t year, std::int32_t& offset, bool& daylight,
                       std::vector<OffsetChange>& out);

 private:
  struct Year {
    std::int64_t year = INT64_MIN;  // the year these are for; INT64_MIN for none yet
    std::int32_t standard = 0, daylight = 0;
    bool has_daylight = false;
    std::int64_t start = 0, end = 0;  // the instants daylight saving starts and ends
  };
  const Year& year_rules(std::int64_t year);
  // The offset at `t`, which lies in UTC year `year`, from `low` to before `high`.
  std::int32_t offset_in_year(std::int64_t t, std::int64_t year, std::int64_t low,
                              std::int64_t high, bool& daylight);

  YearRules every_year_;
  WindowsSource source_;
  int last_distinct_year_ = 0;
  bool local_years_ = false;
  Year cache_[4];  // by year modulo 4, so that a year and its neighbours stay together
  int fetched_year_ = INT32_MIN;
  YearRules fetched_;
};

}  // namespace quorvin
