// The help screen.
#pragma once

#include "platform/console.h"
#include "platform/environment.h"

namespace quorvin {

// Writes the usage text to standard error; ending the run is the caller's business.
void print_usage(Console& console, const char* version);

// Writes the help of --help, for this system, to standard output.
void print_help(Console& console, const Environment& environment, const char* version);

}  // namespace quorvin
