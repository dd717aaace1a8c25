// What every step of a run shares: the platform and the trace switch.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace quorvin {

struct Session {
  Platform& os;
  // Set by option "'"; read at the moment a trace line would be written.
  std::int16_t trace_flag = 0;
};

}  // namespace quorvin
