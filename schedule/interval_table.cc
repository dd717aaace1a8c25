/*
 * Turns an interval text such as "2week" into a row of interval_table and a count.
 * resolve_interval drops the first character, read_interval splits the rest into count and unit,
 * and match_interval_unit finds the row by its shortest accepted prefix. read_interval only
 * returns the problem; resolve_interval writes the messages and traces and chooses the outcome.
 */
#include "schedule/interval_table.h"

#include <algorithm>

#include "base/text.h"

namespace quorvin {
namespace {

// Compares only the first min_prefix characters, so "dbin" is a day. A shorter unit fails: "mon"
// has three of the four letters that Monday and month need, and matches neither.
bool row_matches(const IntervalRow& row, std::string_view unit) {
  std::string_view name = row.name;
  for (size_t i = 0; i < static_cast<size_t>(row.min_prefix); ++i) {
    const bool name_ended = i == name.size();
    const bool unit_ended = i == unit.size();
    if (name_ended || unit_ended) return name_ended && unit_ended;
    if (fold_lower(name[i]) != fold_lower(unit[i])) return false;
  }
  return true;
}

// The unit of an interval text: what follows its count, or "d".
std::string_view interval_unit(std::string_view text) {
  // Digits alone give npos, cut to the size because substr throws past the end; "15" then has an
  // empty unit and means days.
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  const std::string_view unit = text.substr(digits);
  return unit.empty() ? std::string_view("d") : unit;
}

}  // namespace

int match_interval_unit(std::string_view unit) {
  for (int i = 0; i < kIntervalRows; ++i) {
    if (row_matches(interval_table[i], unit)) return i;
  }
  return -1;
}

IntervalProblem read_interval(std::string_view text, Interval& interval) {
  interval.text = text;
  // No digits count one.
  const Digits digits = read_digits(text, kMaxCount);
  // A digit run without a value becomes 0 and is refused together with a written 0.
  const std::int64_t count = digits.count == 0 ? 1 : digits.value.value_or(0);
  if (count < 1) return IntervalProblem::kBadCount;
  // Set before the unit is matched: resolve_interval traces the count even when the word is
  // unknown.
  interval.count = static_cast<std::int16_t>(count);
  const int row = match_interval_unit(interval_unit(text));
  if (row < 0) return IntervalProblem::kUnknownWord;
  interval.row_index = row;
  return IntervalProblem::kNone;
}

Outcome resolve_interval(Session& session, const char* do_interval, Interval& interval) {
  Console& console = session.os.console;
  std::string_view text = "1d";
  if (do_interval != nullptr && do_interval[1] != '\0') text = do_interval + 1;
  const IntervalProblem problem = read_interval(text, interval);
  if (problem == IntervalProblem::kBadCount) {
    console.write_err(format("Error in @%.*s: Time interval count must be from 1 to 32767\n",
                             static_cast<int>(text.size()), text.data()));
    return kError;
  }
  const std::string_view unit = interval_unit(text);
  if (session.trace_flag == 1) {
    console.write_out(format("Param: Cnt is %d and interval %.*s\n", interval.count,
                             static_cast<int>(unit.size()), unit.data()));
  }
  if (problem == IntervalProblem::kUnknownWord) {
    console.write_err(
        format("Error in @%.*s: Time interval parameter either not recognised or too "
               "short to be unique\n",
               static_cast<int>(text.size()), text.data()));
    return kNotRun;
  }
  if (session.trace_flag == 1) {
    console.write_out(format("Param: %.*s is entry %d; Cnt %d\n", static_cast<int>(text.size()),
                             text.data(), interval.row_index, interval.count));
  }
  return std::nullopt;
}

}  // namespace quorvin
