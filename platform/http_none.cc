// A build without an HTTP(S) library: no request can be made.
#include "platform/http.h"

namespace quorvin {

HttpTransport* host_http_transport(std::string& reason) {
  reason = "this build of quorvin has no HTTP(S) support";
  return nullptr;
}

}  // namespace quorvin
