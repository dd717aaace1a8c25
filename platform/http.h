// HTTP(S) requests to a network service, the one way a run reaches another machine.
//
// Abstract so that the protocols on top of it can be tested against a scripted fake; the
// real one is made by http_transport() in each build's platform files.
#pragma once

#include <string>
#include <vector>

namespace quorvin {

// How to reach one service: TLS is used for an https URL. Each file name may be empty.
struct TlsFiles {
  std::string ca_file;    // the CA that must have signed the server's certificate
  std::string cert_file;  // the client certificate shown to the server
  std::string key_file;   // and its private key
};

struct HttpRequest {
  std::string url;                   // http://host:port/path or https://host:port/path
  std::string body;                  // sent with POST
  std::vector<std::string> headers;  // "Name: value"
  TlsFiles tls;
  int connect_ms = 1000;  // the longest wait for the connection
  int total_ms = 2000;    // the longest wait for the whole exchange
  // A request that changes something: sent once, on a connection of its own, never again
  // by the transport after a connection that dies.
  bool changes = false;
};

struct HttpAnswer {
  enum Kind {
    kAnswered,  // the server answered with `status` and `body`
    kNotSent,   // the request never reached the server: no connection, TLS refused
    kNoAnswer,  // it may have reached the server, but no whole answer came in time
  };
  Kind kind = kNotSent;
  long status = 0;
  std::string body;
  std::string reason;        // kNotSent, kNoAnswer: what went wrong, without any secret
  std::string date = {};     // kAnswered: the answer's Date header as sent; empty without one
  long long elapsed_ms = 0;  // how long the request took, answered or not
  // kNotSent, kNoAnswer: what went wrong, where the transport can tell it apart from the
  // rest; `reason` keeps the system's own text.
  enum Trouble {
    kOther,
    kTimedOut,                  // no whole answer within the request's time
    kTooLarge,                  // the answer is larger than any a service gives
    kNotHttp,                   // what came back is no HTTP answer
    kNoClientCertificate,       // the server hung up on TLS without a client certificate
    kClientCertificateRefused,  // the server hung up on TLS after the client certificate
    kUnknownAuthority,          // the server's certificate is of no authority trusted here
    kCertificateExpired,        // the server's certificate is no longer valid
    kCertificateNotYetValid,    // the server's certificate is not valid yet
    kCertificateOutOfTime,      // one or the other, where the transport cannot tell which
    kHostNameMismatch,          // the server's certificate is for another host name
  };
  Trouble trouble = kOther;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpAnswer post(const HttpRequest& request) = 0;
};

// The door to this build's transport, abstract so that a test can hand in a fake one.
class HttpDoor {
 public:
  // The way to make HTTP(S) requests, or nullptr with the reason when there is none.
  virtual HttpTransport* http_transport(std::string& reason) = 0;

 protected:
  // Never owned through the door: each system's lives as long as the process.
  ~HttpDoor() = default;
};

// The transport of this build, made on first use; nullptr with the reason when the build
// or the machine has none.
HttpTransport* host_http_transport(std::string& reason);

}  // namespace quorvin
