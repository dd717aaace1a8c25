// Shared set-up of the fuzz targets: a fixed zone and clock, the run on the fake platform.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fake_platform.h"

namespace quorvin {

// The zone is set once: a table exists for it, so long backlogs take the quick path.
inline void fuzz_zone() {
  static const bool done = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
  }();
  (void)done;
}

// Splits the bytes at NUL into arguments (so any number of them, each any non-NUL bytes).
inline std::vector<std::string> split_arguments(const std::uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  return args;
}

// A fake platform at 14:37:25 on Tuesday 2 July 2024 whose every key is "y".
inline void prepare(FakePlatform& os) {
  fuzz_zone();
  os.set_local_time(2024, 7, 2, 14, 37, 25);
  for (int i = 0; i < 4; ++i) os.keys.emplace_back(0, 'y');
}

}  // namespace quorvin
