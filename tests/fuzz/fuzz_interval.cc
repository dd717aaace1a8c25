// Any @do_interval text through resolution.
#include "schedule/interval_table.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string argument = "@";
  // A NUL becomes a space, because c_str() below would otherwise cut the text off there.
  for (size_t i = 0; i < size; ++i) argument += data[i] == 0 ? ' ' : static_cast<char>(data[i]);
  quorvin::FakePlatform os;
  quorvin::Session session{os};
  // The quote that turns tracing on also stays in the argument, as in "@'day".
  session.trace_flag = size > 0 && data[0] == '\'';
  quorvin::Interval interval;
  const quorvin::Outcome end = quorvin::resolve_interval(session, argument.c_str(), interval);
  // An empty Outcome means the interval was accepted, so only then must its row index the table.
  if (!end && (interval.row_index < 0 || interval.row_index >= quorvin::kIntervalRows ||
               interval.count < 1)) {
    __builtin_trap();
  }
  return 0;
}
