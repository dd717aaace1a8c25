// Any control file content (NUL bytes, long lines, no line ends) through a whole run.
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  quorvin::FakePlatform os;
  quorvin::prepare(os);
  const std::string content(reinterpret_cast<const char*>(data), size);
  os.files["/state/day.qvn"] = content;
  const int status = quorvin::run_with(os, {"/'", "@day", "do.bat"});
  if (status != 0 && status != 1 && status != 255) __builtin_trap();
  // A run that is not due or that refuses the file leaves it as it was.
  if (status != 0 && os.files["/state/day.qvn"] != content) __builtin_trap();
  if (status == 0 && os.commands.size() != 1) __builtin_trap();
  return 0;
}
