// Any bytes as a compiled zone file: the reader, then the catch-up over the table it gives.
// The table is not the zone the conversions use, so the catch-up's answers mean nothing
// here; it must still end without an overflow and never stop at or before now.
#include <string_view>

#include "platform/zone_file.h"
#include "schedule/catch_up.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  quorvin::ZoneTable table;
  if (!quorvin::parse_zone_file(std::string_view(reinterpret_cast<const char*>(data), size),
                                table)) {
    return 0;
  }
  for (size_t i = 1; i < table.changes.size(); ++i) {
    if (table.changes[i].at <= table.changes[i - 1].at) __builtin_trap();
  }
  quorvin::FakePlatform os;
  quorvin::prepare(os);
  const std::time_t now = os.now();
  // A backlog of a day of minutes, a year of hours, three years of days, fifty of months:
  // past 64 steps each, so few enough conversions even where the table tells nothing.
  const struct {
    const char* unit;
    std::time_t backlog;
  } runs[] = {{"min", 86400},
              {"hour", 366 * 86400},
              {"day", 3 * 366 * 86400},
              {"Tues", 3 * 366 * 86400},
              {"month", 50 * 366 * 86400}};
  for (const auto& run : runs) {
    const quorvin::IntervalRow& row =
        quorvin::interval_table[quorvin::match_interval_unit(run.unit)];
    std::tm fields = {};
    os.local_time(now - run.backlog, fields);
    quorvin::truncate_to_interval(fields, row);
    std::time_t next_run = os.make_time(fields);
    const quorvin::CatchUp result = quorvin::catch_up(os, table, fields, row, 1, next_run, now);
    if (result == quorvin::CatchUp::kDone && next_run <= now) __builtin_trap();
  }
  return 0;
}
