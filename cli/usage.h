// The help screen.
#pragma once

#include "platform/platform.h"

namespace quorvin {

// Writes the usage text to standard error; ending the run is the caller's business.
void print_usage(Platform& os, const char* version);

// Writes the help of --help, for this system, to standard output.
void print_help(Platform& os, const char* version);

}  // namespace quorvin
