// Local time by plain calendar arithmetic over a zone's rules, for a platform whose C
// runtime cannot be trusted with it. The conversions give what glibc's localtime_r and
// mktime give under the same rules, to the second, readings the clock skips or shows twice
// included; they are portable and tested against glibc on Linux.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

#include "platform/platform.h"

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
  ChangeDay daylight_start;  // on the standard-time clock
  ChangeDay daylight_end;    // on the daylight-saving clock
};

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

// Reads a POSIX TZ rule string ("EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30") as glibc reads
// one that names no zone file; a daylight-saving zone without dates gets "M3.2.0,M11.1.0".
// False when `text` is not such a string.
bool parse_posix_zone(std::string_view text, YearRules& rules);

// The rules of one year of a Windows zone; false when they make no sense.
bool rules_from_windows(const WindowsZoneYear& zone, YearRules& rules);

// A zone and the two conversions over it, with the one piece of state glibc's mktime keeps:
// it starts its search from the offset of its previous result, and for a reading the clock
// skips or shows twice that start decides the answer.
class ZoneRules {
 public:
  // The same rules every year (a POSIX rule string). The rules of an instant are those of
  // its UTC year, as glibc takes them.
  explicit ZoneRules(const YearRules& every_year);

  // A year's rules as Windows gives them, asked for once per year used; years after
  // `last_distinct_year` have that year's rules. The rules of an instant are those of its
  // local year. A year whose rules cannot be had is UTC.
  using WindowsSource = std::function<bool(int year, WindowsZoneYear& zone)>;
  ZoneRules(WindowsSource source, int last_distinct_year);

  // localtime: false when the year does not fit the fields.
  bool local_time(std::time_t t, std::tm& out);
  // mktime with tm_isdst -1: normalises the fields in place; -1 for a time outside
  // 1970-01-01 00:00:00 UTC to the end of local year 9999.
  std::time_t make_time(std::tm& fields);
  // The offset changes from 1969 to the end of year 10000.
  void zone_table(ZoneTable& table);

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
  std::int32_t offset_at(std::int64_t t, bool& daylight);

  YearRules every_year_;
  WindowsSource source_;
  int last_distinct_year_ = 0;
  bool local_years_ = false;
  Year cache_[4];  // by year modulo 4, so that a year and its neighbours stay together
  int fetched_year_ = INT32_MIN;
  YearRules fetched_;
  std::int64_t search_offset_ = 0;  // the last result of make_time less its reading
};

}  // namespace quorvin
