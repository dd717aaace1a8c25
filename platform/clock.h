// Time: the wall clock and the local zone, and a steady clock for waiting.
//
// Abstract so it can be faked in tests; each system's clock_*.cc has the real one.
#pragma once

#include <cstdint>
#include <ctime>

#include "calendar/zone.h"

namespace quorvin {

class Clock {
 public:
  // The clock, and what the calendar needs to know of the local zone (calendar/zone.h).
  // Reading the zone never waits: a pipe or a device named as the zone file is no file.
  virtual std::time_t now() = 0;
  virtual ZoneDescription local_zone() = 0;

  // A clock for waiting, in milliseconds, that the wall clock's jumps do not move; and a
  // pause of `ms` milliseconds.
  virtual std::int64_t steady_ms() = 0;
  virtual void sleep_ms(int ms) = 0;

 protected:
  // Never owned through the seam: each system's objects live as long as the process.
  ~Clock() = default;
};

}  // namespace quorvin
