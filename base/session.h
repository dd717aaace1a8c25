// What every step of a run shares: the system's seams, the local zone and the trace switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar/zone.h"
#include "platform/system.h"

namespace quorvin {

// The statuses a run ends with: the action ran (or the run was due and had none); it did
// not run; an error.
inline constexpr int kRan = 0;
inline constexpr int kNotRun = 1;
inline constexpr int kError = 255;

// A status that ends the run, or nothing when the run goes on.
using Outcome = std::optional<int>;

struct Session {
  explicit Session(const System& system) : os(system) {}

  System os;
  // Set by option "'"; read at the moment a trace line would be written.
  std::int16_t trace_flag = 0;
  // A signal the run ends by once its work is done and its output flushed ("INT"), as
  // its action was ended; empty for an end by status.
  std::string ending_signal;
  // The local zone, read from the clock on first use.
  std::optional<Zone> local_zone;

  Zone& zone() {
    if (!local_zone) local_zone.emplace(os.clock.local_zone());
    return *local_zone;
  }
};

}  // namespace quorvin
