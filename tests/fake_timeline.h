// What the fakes of the system's seams share when a test puts them together: one clock and
// one record of what the run asked for, in the order asked. A fake used alone has its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvin {

struct FakeTimeline {
  // Made anew or copied whole, never assigned: a fake of several seams keeps one timeline.
  FakeTimeline() = default;
  FakeTimeline(const FakeTimeline&) = default;
  FakeTimeline& operator=(const FakeTimeline&) = delete;

  // The clock in milliseconds; the console's key_waiting moves it on by 100 ms per empty
  // poll, a command by its running time.
  std::int64_t now_ms = 0;
  std::vector<std::string> events;  // "lock <path>", "unlock", "begin_prompt", ...
};

}  // namespace quorvin
