// Any command line handed over as one text: split into its words, then the whole run with
// the action taken as typed.
#include <string_view>

#include "cli/typed_line.h"
#include "run/run.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (line.find('\0') != std::string::npos) return 0;
  const quorvin::TypedLine typed = quorvin::split_typed_line(line);
  if (typed.words.empty() || typed.rest.size() != typed.words.size()) __builtin_trap();
  // Every rest is a piece of the line, and each holds the ones after it at its end.
  for (size_t i = 0; i < typed.rest.size(); ++i) {
    const std::string_view rest = typed.rest[i];
    if (rest.data() < line.data() || rest.data() + rest.size() > line.data() + line.size()) {
      __builtin_trap();
    }
    if (i > 0 && !typed.rest[i - 1].ends_with(rest)) __builtin_trap();
  }
  std::vector<const char*> args;
  for (size_t i = 1; i < typed.words.size(); ++i) args.push_back(typed.words[i].c_str());
  quorvin::FakePlatform os;
  os.paths_are_actions = false;
  quorvin::prepare(os);
  const int status =
      quorvin::run_quorvin(os, args, std::span<const std::string_view>(typed.rest).subspan(1));
  if (status != 0 && status != 1 && status != 255) __builtin_trap();
  return 0;
}
