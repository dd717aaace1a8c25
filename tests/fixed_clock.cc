// Preloaded into the binary under test: time() gives the seconds in QUORVIN_TEST_NOW, so
// that a run sees a chosen moment on the real platform.
#include <stdlib.h>
#include <time.h>

extern "C" time_t time(time_t* out) {
  const char* now = getenv("QUORVIN_TEST_NOW");
  const time_t value = now != nullptr ? static_cast<time_t>(atoll(now)) : 0;
  if (out != nullptr) *out = value;
  return value;
}
