#include "platform/host_posix.h"

#include "platform/common_posix.h"

namespace quorvin {

System host_system() {
  static PosixHost host;
  return host.system();
}

// The program is handed its words; no text of the whole line is kept.
std::string typed_command_line() { return {}; }

HttpTransport* PosixHttpDoor::http_transport(std::string& reason) {
  open_closed_standard_streams();  // its connections stay open while the run writes
  return host_http_transport(reason);
}

}  // namespace quorvin
