// Any control file content (NUL bytes, long lines, no line ends) through a whole run, and
// as the result line a list reads back.
#include "control/run_result.h"
#include "tests/fuzz/fuzz_common.h"

namespace {

// A result read from any bytes is one whose line reads back as itself: only words, and
// short enough for a reader that takes 254 characters.
void check_result(const std::string& content) {
  const std::optional<quorvin::RunResult> result = quorvin::read_result(content);
  if (!result) return;
  const std::string line = quorvin::result_line(*result);
  if (line.size() > 255) __builtin_trap();
  for (const char c : line.substr(0, line.size() - 1)) {
    if (c < ' ' || c > '~') __builtin_trap();
  }
  const std::optional<quorvin::RunResult> again = quorvin::read_result("#0:00\n" + line);
  if (!again || quorvin::result_line(*again) != line) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  quorvin::FakePlatform os;
  quorvin::prepare(os);
  const std::string content(reinterpret_cast<const char*>(data), size);
  check_result(content);
  os.files["/state/day.qvn"] = content;
  const int status = quorvin::run_with(os, {"/'", "@day", "do.bat"});
  if (status != 0 && status != 1 && status != 255) __builtin_trap();
  // A run that is not due or that refuses the file leaves it as it was.
  if (status != 0 && os.files["/state/day.qvn"] != content) __builtin_trap();
  if (status == 0 && os.commands.size() != 1) __builtin_trap();
  // A due run leaves a record whose result has ended as the action did.
  if (status == 0) {
    const std::optional<quorvin::RunResult> result =
        quorvin::read_result(os.files["/state/day.qvn"]);
    if (!result || !result->ended || result->status != 0) __builtin_trap();
  }
  return 0;
}
