// The door to HTTP for tests: the transport a test sets, or none.
#pragma once

#include <string>

#include "platform/http.h"

namespace quorvin {

// The door to a transport a test sets; none unless it does.
class FakeHttpDoor : public HttpDoor {
 public:
  HttpTransport* transport = nullptr;
  HttpTransport* http_transport(std::string& reason) override {
    if (transport == nullptr) reason = "this build of quorvin has no HTTP(S) support";
    return transport;
  }
};

}  // namespace quorvin
