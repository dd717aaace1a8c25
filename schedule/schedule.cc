/*
 * Keeps a local broken-down time and its instant in step while moving them along by intervals.
 * Truncation and the first-time text only edit fields; the zone's conversion then yields the
 * instant, and the advance functions step both until the instant lies after now. Weekday steps
 * rely on tm_wday, so edited fields have to be converted before they are stepped. time_line writes
 * a form that apply_first_time can read back, including the offset for a repeated hour.
 */
#include "schedule/schedule.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/text.h"

namespace quorvin {
namespace {

constexpr const char* kUnknownName = "???";

// Relies on the first seven rows of interval_table being Sunday to Saturday, in the order of
// tm_wday; moving those rows changes the displayed names.
const char* weekday_name(int weekday) {
  return (weekday >= 0 && weekday < 7) ? interval_table[weekday].name : kUnknownName;
}

const char* month_name(int month) {
  return (month >= 0 && month < 12) ? kMonthNames[month] : kUnknownName;
}

// The long long constant keeps the sum from overflowing when tm_year is near INT_MAX.
long long full_year(const std::tm& time) { return time.tm_year + 1900LL; }

// Only fields far outside any representable time get clamped, so the conversion still
// fails for them.
int clamp_to_int(long long value) {
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%d": white space, a sign, digits. False when no number is there or it does not
// fit an int.
bool read_number(std::string_view text, size_t& at, int& value) {
  // Works on a copy, so `at` and `value` stay untouched when no number is read.
  size_t i = at;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The limit is one above INT_MAX so that -2147483648 can be read; the same digits without a
  // minus are refused by the range check below.
  const Digits digits = read_digits(text.substr(i), static_cast<std::int64_t>(INT_MAX) + 1);
  if (!digits.value) return false;
  const std::int64_t signed_value = negative ? -*digits.value : *digits.value;
  if (signed_value > INT_MAX || signed_value < INT_MIN) return false;
  value = static_cast<int>(signed_value);
  at = i + digits.count;
  return true;
}

// Adds `amount` to a field; false when the sum would leave the range of an int.
bool add_to_field(int& field, std::int64_t amount) {
  const std::int64_t sum = field + amount;
  if (sum > INT_MAX || sum < INT_MIN) return false;
  field = static_cast<int>(sum);
  return true;
}

// " -0500" or " +013045": the UTC offset that picks one of two readings of a repeated
// hour. Anything else leaves `pick` as it is.
void read_offset_mark(std::string_view text, Pick& pick) {
  if (text.size() < 6 || text[0] != ' ' || (text[1] != '+' && text[1] != '-')) return;
  const std::string_view digits = text.substr(2);
  size_t count = 0;
  while (count < digits.size() && digits[count] >= '0' && digits[count] <= '9') ++count;
  // Exactly four or six digits count, followed by nothing but blanks and tabs; five digits, or a
  // letter after them, leave the pick alone.
  if ((count != 4 && count != 6) ||
      digits.find_first_not_of(" \t", count) != std::string_view::npos) {
    return;
  }
  auto two = [&](size_t at) { return (digits[at] - '0') * 10 + (digits[at + 1] - '0'); };
  const int hours = two(0), minutes = two(2), seconds = count == 6 ? two(4) : 0;
  if (hours > 26 || minutes > 59 || seconds > 59) return;
  // " +013045" gives 3600 + 1800 + 45 = 5445 seconds; " -0500" gives 18000, negated below.
  const std::int32_t size = hours * 3600 + minutes * 60 + seconds;
  pick = {Pick::kOffset, text[1] == '-' ? -size : size};
}

Outcome step_failed(Console& console) {
  console.write_err("Addition of time interval failed\n");
  return kError;
}

}  // namespace

// Leaves the fields out of range where the sums fall so, for the conversion to normalise. On
// failure the fields handled earlier have already changed, so the time is not to be used further.
bool step_fields(std::tm& time, const IntervalRow& row, int count) {
  if (row.weekday_target != 0) {
    // Gives 1 to 7 days, never 0. For Friday (target 6), a Wednesday (tm_wday 3) gives 9, cut to
    // 2, while a Friday (5) gives 7, a full week. Each further count adds 7 days.
    int days = row.weekday_target + 6 - time.tm_wday;
    if (days > 7) days -= 7;
    if (!add_to_field(time.tm_mday, days + (count > 1 ? (count - 1) * std::int64_t{7} : 0))) {
      return false;
    }
  }
  return add_to_field(time.tm_min, std::int64_t{row.add_minutes} * count) &&
         add_to_field(time.tm_hour, std::int64_t{row.add_hours} * count) &&
         add_to_field(time.tm_mday, std::int64_t{row.add_days} * count) &&
         add_to_field(time.tm_mon, std::int64_t{row.add_months} * count) &&
         add_to_field(time.tm_year, std::int64_t{row.add_years} * count);
}

// With the month row, 14:37:25 on the 2nd becomes 0:00:00 on the 1st. tm_wday keeps its old value
// until the next conversion.
void truncate_to_interval(std::tm& schedule_time, const IntervalRow& row) {
  schedule_time.tm_sec = 0;
  if (row.clear_minute) schedule_time.tm_min = 0;
  if (row.clear_hour) schedule_time.tm_hour = 0;
  if (row.first_day) schedule_time.tm_mday = 1;
  if (row.first_month) schedule_time.tm_mon = 0;
}

std::time_t apply_first_time(Session& session, std::tm& schedule_time, std::string_view text) {
  // The month is read in the 1-to-12 form; the year starts as the full year.
  int month = clamp_to_int(schedule_time.tm_mon + 1LL);
  int year = clamp_to_int(full_year(schedule_time));
  int* const targets[] = {&schedule_time.tm_hour, &schedule_time.tm_min, &schedule_time.tm_mday,
                          &month, &year};
  Pick pick;
  if (!text.empty() && text[0] == '#') {
    size_t at = 1;
    size_t read = 0;
    // `read` counts the numbers taken. "#6:30" sets hour and minute, then stops at the end of the
    // text with `read` at 2, so day, month and year stay and no offset is looked for.
    for (; read < 5; ++read) {
      if (read > 0) {
        if (at >= text.size()) break;
        ++at;  // the separator: any one character
      }
      if (!read_number(text, at, *targets[read])) break;
    }
    if (read == 5) read_offset_mark(text.substr(at), pick);
  }
  // 24 becomes 2024 and then 124; 85 is left as it is, which tm_year takes as 1985; 2024 becomes
  // 124.
  if (year < 80) year += 2000;
  if (year > 1900) year -= 1900;
  schedule_time.tm_year = year;
  schedule_time.tm_sec = 0;
  schedule_time.tm_mon = clamp_to_int(month - 1LL);
  const std::time_t next_run = session.zone().instant_of(schedule_time, pick);
  // Comes after the conversion so that the trace shows the normalised fields.
  trace_data_file_time(session, next_run, schedule_time);
  return next_run;
}

std::string time_line(Session& session, const std::tm& schedule_time, std::time_t next_run) {
  std::string line =
      format("#%d:%2.2d;%d/%d/%lld", schedule_time.tm_hour, schedule_time.tm_min,
             schedule_time.tm_mday, schedule_time.tm_mon + 1, full_year(schedule_time));
  if (const std::optional<std::int32_t> offset = session.zone().repeated_offset(next_run)) {
    const std::int32_t size = *offset < 0 ? -*offset : *offset;
    // The inverse of read_offset_mark: -18000 gives " -0500", and 5445 gives " +0130" with "45"
    // appended by the next line. The sign is split off first, since division would otherwise yield
    // negative parts.
    line += format(" %c%2.2d%2.2d", *offset < 0 ? '-' : '+', size / 3600, size / 60 % 60);
    if (size % 60 != 0) line += format("%2.2d", size % 60);
  }
  return line + "\n";
}

// Seconds on the wall clock that one step always covers, or 0 when that varies, as with months and
// years. Two Fridays counted from a Friday are 14 * 86400 = 1209600; six hours are 21600.
std::int64_t IntervalStep::fixed_length(const std::tm& fields) const {
  if (row_.add_months != 0 || row_.add_years != 0) return 0;
  std::int64_t days = std::int64_t{row_.add_days} * count_;
  if (row_.weekday_target != 0) {
    // Only once the time sits on the target weekday itself is each step whole weeks.
    if (fields.tm_wday != row_.weekday_target - 1) return 0;
    days += std::int64_t{7} * count_;
  }
  return days * 86400 + std::int64_t{row_.add_hours} * count_ * 3600 +
         std::int64_t{row_.add_minutes} * count_ * 60;
}

Outcome advance_past_by_steps(Session& session, std::tm& schedule_time, const IntervalRow& row,
                              int count, std::time_t& next_run, std::time_t now) {
  const IntervalStep step(row, count);
  std::int64_t instant = next_run;
  // An instant equal to now is stepped as well, so the result is strictly later. If it is later
  // from the start, nothing changes.
  while (instant <= now) {
    if (!step_once(session.zone(), step, schedule_time, instant))
      return step_failed(session.os.console);
  }
  next_run = static_cast<std::time_t>(instant);
  return std::nullopt;
}

Outcome advance_past(Session& session, std::tm& schedule_time, const IntervalRow& row, int count,
                     std::time_t& next_run, std::time_t now) {
  const IntervalStep step(row, count);
  std::int64_t instant = next_run;
  // On failure next_run keeps its old value, because the new instant is stored only after success.
  if (!catch_up(session.zone(), step, schedule_time, instant, now))
    return step_failed(session.os.console);
  next_run = static_cast<std::time_t>(instant);
  return std::nullopt;
}

std::string trace_text(const std::tm& time) {
  return format("%.3s %.3s %2.2d %2.2d:%2.2d:%2.2d %lld\n", weekday_name(time.tm_wday),
                month_name(time.tm_mon), time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec,
                full_year(time));
}

std::string date_display(const std::tm& time) {
  return format("%d:%2.2d on %3.3s %d %3.3s %lld", time.tm_hour, time.tm_min,
                weekday_name(time.tm_wday), time.tm_mday, month_name(time.tm_mon), full_year(time));
}

void trace_data_file_time(Session& session, std::time_t next_run, const std::tm& time) {
  if (session.trace_flag != 1) return;
  // The cast prints a failed conversion, -1, as 18446744073709551615. trace_text ends its own
  // line, so an empty line follows in the output.
  session.os.console.write_out(format("Data file data is %llu which is %s\n",
                                      static_cast<unsigned long long>(next_run),
                                      trace_text(time).c_str()));
}

}  // namespace quorvin
