// Any #first_time text, read and then stepped past a fixed now with every row: the reader,
// the conversion bounds and both ways of stepping.
#include "schedule/schedule.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  quorvin::fuzz_zone();
  const int row_index = data[0] % quorvin::kIntervalRows;
  const int count = 1 + data[1] % 64 * (data[1] & 0x80 ? 512 : 1);
  std::string text = "#";
  text.append(reinterpret_cast<const char*>(data + 2), size - 2);
  quorvin::FakePlatform os;
  quorvin::prepare(os);
  quorvin::Session session{os};
  const quorvin::IntervalRow& row = quorvin::interval_table[row_index];
  std::tm schedule_time = {};
  const std::time_t now = os.now();
  session.zone().local_time(now, schedule_time);
  quorvin::truncate_to_interval(schedule_time, row);
  std::time_t next_run = quorvin::apply_first_time(session, schedule_time, text);
  (void)quorvin::date_display(schedule_time);
  (void)quorvin::trace_text(schedule_time);
  if (next_run <= now) {
    const quorvin::Outcome end =
        quorvin::advance_past(session, schedule_time, row, count, next_run, now);
    if (!end && next_run <= now) __builtin_trap();
  }
  return 0;
}
