// Stepping a wall-clock reading by whole intervals until it lies after a given instant.
// Within one period of a zone the clock advances by plain arithmetic, so only the steps
// that leave a period need a conversion; the result is exactly what one conversion per
// step gives.
#pragma once

#include <cstdint>
#include <ctime>

#include "calendar/zone.h"

namespace quorvin {

// One interval on a wall-clock reading.
class WallStep {
 public:
  virtual ~WallStep() = default;
  // Moves the fields one interval forward, unnormalised; false when a field would leave
  // the range of an int.
  virtual bool step(std::tm& fields) const = 0;
  // The wall-clock seconds every step from `fields` adds, when that is the same for each
  // of them; else 0.
  virtual std::int64_t fixed_length(const std::tm& fields) const = 0;
};

// One step from `fields`, normalised, whose instant is `instant`: the new reading, taken
// as the first of its instants after `instant`. A reading the clock skips may land at or
// before `instant`, which would step forever; then the step is taken on the real clock
// instead: the instant of `fields` (`instant` where they are its reading) plus the
// wall-clock length of the step. False when the step cannot be represented (a local year
// before 1970 at an instant before 1970, or past the local year 9999).
bool step_once(Zone& zone, const WallStep& step, std::tm& fields, std::int64_t& instant);

// Steps until `instant` lies after `now`, as step_once would, one at a time; false when a
// step cannot be represented. The first step converts `fields`, so they need not be the
// reading of `instant`.
bool catch_up(Zone& zone, const WallStep& step, std::tm& fields, std::int64_t& instant,
              std::int64_t now);

}  // namespace quorvin
