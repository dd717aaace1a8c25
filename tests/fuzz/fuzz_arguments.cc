// Any argument list through the whole run.
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  quorvin::FakePlatform os;
  quorvin::prepare(os);
  const int status = quorvin::run_with(os, quorvin::split_arguments(data, size));
  if (status != 0 && status != 1 && status != 255) __builtin_trap();
  return 0;
}
