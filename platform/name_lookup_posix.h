// The addresses of a host name, looked up within a time bound of the caller's. Internal to
// platform/.
//
// The system's resolver cannot be stopped: a name server that never answers holds it for
// as long as resolv.conf's time-outs allow (ten seconds by default), and a thread left
// waiting for it would outlive the request in a run that counts on having one thread. So
// the name is looked up in a child process, which is killed and reaped when the time is up.
#pragma once

#include <string>
#include <vector>

namespace quorvin {

struct NameLookup {
  enum Kind {
    kFound,     // `addresses` has one or more
    kNotFound,  // the resolver answered that the name has no address
    kTimedOut,  // no answer within the bound
    kFailed,    // the lookup could not be made, or ended without an answer
  };
  Kind kind = kFailed;
  // Numeric, an IPv6 one in brackets ("[::1]"), in the resolver's order.
  std::vector<std::string> addresses;
  std::string reason;        // kNotFound, kFailed: the system's words
  long long elapsed_us = 0;  // how long the lookup took, whatever it found
};

// Whether `host` is a numeric address (127.0.0.1, or an IPv6 one in brackets), which
// needs no lookup.
bool is_numeric_host(const std::string& host);

// The addresses of `host` for a stream connection, as getaddrinfo gives them (the hosts
// file, then the name servers), waiting at most `wait_ms`. Nothing it starts outlives it.
NameLookup look_up_name(const std::string& host, int wait_ms);

}  // namespace quorvin
