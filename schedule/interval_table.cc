#include "schedule/interval_table.h"

#include "cli/text.h"

namespace quorvin {
namespace {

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

}  // namespace

int match_interval_unit(std::string_view unit) {
  for (int i = 0; i < kIntervalRows; ++i) {
    if (row_matches(interval_table[i], unit)) return i;
  }
  return -1;
}

Outcome resolve_interval(Session& session, const char* do_interval, Interval& interval) {
  Platform& os = session.os;
  std::string_view text = "1d";
  if (do_interval != nullptr && do_interval[1] != '\0') text = do_interval + 1;
  interval.text = text;

  size_t digits = 0;
  std::int32_t count = 0;
  bool too_big = false;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    count = count * 10 + (text[digits] - '0');
    if (count > kMaxCount) {
      too_big = true;
      count = kMaxCount;
    }
  }
  if (digits == 0) count = 1;
  if (count < 1 || too_big) {
    os.write_err(format("Error in @%.*s: Time interval count must be from 1 to 32767\n",
                        static_cast<int>(text.size()), text.data()));
    return kError;
  }
  interval.count = static_cast<std::int16_t>(count);

  std::string_view unit = text.substr(digits);
  if (unit.empty()) unit = "d";
  if (session.trace_flag == 1) {
    os.write_out(format("Param: Cnt is %d and interval %.*s\n", count,
                        static_cast<int>(unit.size()), unit.data()));
  }

  const int row = match_interval_unit(unit);
  if (row < 0) {
    os.write_err(
        format("Error in @%.*s: Time interval parameter either not recognised or too "
               "short to be unique\n",
               static_cast<int>(text.size()), text.data()));
    return kNotRun;
  }
  interval.row_index = row;
  if (session.trace_flag == 1) {
    os.write_out(format("Param: %.*s is entry %d; Cnt %d\n", static_cast<int>(text.size()),
                        text.data(), row, count));
  }
  return std::nullopt;
}

}  // namespace quorvin
