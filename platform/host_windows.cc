/*
 * Supplies the run's Windows seams and its unsplit command line.
 */
#include "platform/host_windows.h"

#include <windows.h>

namespace quorvin {

System host_system() {
  // Made on the first call, then shared until exit.
  static WindowsHost host;
  return host.system();
}

std::string typed_command_line() { return utf8_of(::GetCommandLineW()); }

}  // namespace quorvin
