// A clock for tests: set by hand, in the process's zone or one given.
#pragma once

#include <optional>

#include "platform/clock.h"
#include "tests/fake_timeline.h"

namespace quorvin {

class FakeClock : public Clock, public virtual FakeTimeline {
 public:
  // The zone: the process's TZ, as the real clock reads it, unless one is set here.
  std::optional<ZoneDescription> zone;

  // Sets the clock to that local time (month 1 to 12) in the zone.
  void set_local_time(int year, int month, int day, int hour, int minute, int second = 0);

  std::time_t now() override { return static_cast<std::time_t>(now_ms / 1000); }
  ZoneDescription local_zone() override;
  std::int64_t steady_ms() override { return now_ms; }
  void sleep_ms(int ms) override { now_ms += ms; }
};

}  // namespace quorvin
