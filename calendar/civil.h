// Day counts of the proleptic Gregorian calendar, in plain integer arithmetic: exact over
// the whole range, no table.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>

namespace quorvin {

// The quotient rounded down, for either sign.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a date (month 1 to 12).
constexpr std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The date (month 1 to 12) of a count of days since 1970-01-01.
constexpr void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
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

// The weekday (0 = Sunday) of a count of days since 1970-01-01, a Thursday.
constexpr int weekday_from_days(std::int64_t days) {
  return static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);
}

// The normalised fields of a wall-clock reading given in seconds as if it were UTC; the
// daylight-saving flag is left alone. False, with the fields untouched, when the year does
// not fit them.
inline bool wall_fields(std::int64_t seconds, std::tm& fields) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t days = floor_div(seconds, kDay);
  const std::int64_t in_day = seconds - days * kDay;
  std::int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year - 1900 > INT_MAX || year - 1900 < INT_MIN) return false;
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = static_cast<int>(in_day / 3600);
  fields.tm_min = static_cast<int>(in_day / 60 % 60);
  fields.tm_sec = static_cast<int>(in_day % 60);
  fields.tm_wday = weekday_from_days(days);
  fields.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  return true;
}

// Seconds of a wall-clock reading counted as if it were UTC; the fields may be out of range
// (minute 75, day 32, month 13, negative ones), as the arithmetic carries them.
inline std::int64_t wall_seconds(const std::tm& fields) {
  const std::int64_t month = fields.tm_mon;
  const std::int64_t year = fields.tm_year + 1900LL + floor_div(month, 12);
  const std::int64_t days =
      days_from_civil(year, month - floor_div(month, 12) * 12 + 1, 1) + fields.tm_mday - 1;
  return days * 86400 + fields.tm_hour * 3600LL + fields.tm_min * 60LL + fields.tm_sec;
}

}  // namespace quorvin
