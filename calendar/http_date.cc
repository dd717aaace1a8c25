/*
 * Reads a date of one fixed layout by position: the length, separators and weekday name are tested
 * first, so the later fields can be cut out at known offsets. The fields are then range-checked,
 * turned into a day count and back, and summed to seconds since 1970. A failed test gives an empty
 * result.
 */
#include "calendar/http_date.h"

#include <array>

#include "calendar/civil.h"

namespace quorvin {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The number of `digits` digits at `at`, or -1.
int number_at(std::string_view text, std::size_t at, std::size_t digits) {
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::optional<std::int64_t> instant_of_http_date(std::string_view text) {
  // "Www, DD Mmm YYYY hh:mm:ss GMT"
  constexpr std::string_view kShape = "Www, DD Mmm YYYY hh:mm:ss GMT";
  if (text.size() != kShape.size() || text.substr(3, 2) != ", " || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
      text.substr(25) != " GMT" || index_of(kWeekdays, text.substr(0, 3)) < 0) {
    return std::nullopt;
  }
  const int day = number_at(text, 5, 2);
  // A name not found gives -1 + 1 = 0, which the test of month < 1 below turns away.
  const int month = index_of(kMonths, text.substr(8, 3)) + 1;
  const int year = number_at(text, 12, 4);
  const int hour = number_at(text, 17, 2);
  const int minute = number_at(text, 20, 2);
  const int second = number_at(text, 23, 2);
  if (day < 1 || month < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(year, month, day);
  std::int64_t back_year = 0;
  int back_month = 0, back_day = 0;
  civil_from_days(days, back_year, back_month, back_day);
  // A day past the month's end carries into a later month: 30 Feb 1994 comes back as 2 March, so
  // the month differs. This is why the day has no upper limit above.
  if (back_month != month || back_day != day) return std::nullopt;
  // An inserted second is shown as 60 of the minute before; it counts as the last one.
  return days * 86400 + hour * 3600 + minute * 60 + (second == 60 ? 59 : second);
}

}  // namespace quorvin
