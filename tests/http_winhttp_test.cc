// The real HTTP transport of the Windows build against a server in the test: what it tells
// apart is what the etcd store relies on to know whether a write may have happened.
#include <gtest/gtest.h>
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <chrono>
#include <string>
#include <thread>

#include "platform/http.h"

namespace quorvin {
namespace {

// A listening socket on a free port of 127.0.0.1, and one connection served by `serve`.
class Server {
 public:
  Server() {
    WSADATA data;
    EXPECT_EQ(0, ::WSAStartup(MAKEWORD(2, 2), &data));
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    EXPECT_EQ(0, ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, ::listen(socket_, 4));
    EXPECT_EQ(0, ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  ~Server() {
    if (thread_.joinable()) thread_.join();
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    ::WSACleanup();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v3/kv/range"; }
  void close() {
    ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  // Reads the request, then sends `answer` (none when empty) and holds the connection
  // for `hold_ms`.
  void serve(std::string answer, int hold_ms) {
    thread_ = std::thread([this, answer, hold_ms] {
      const SOCKET connection = ::accept(socket_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) return;
      char buffer[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos ||
             request.find("}") == std::string::npos) {
        const int got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      received = request;
      for (size_t sent = 0; sent < answer.size();) {
        const int put =
            ::send(connection, answer.data() + sent, static_cast<int>(answer.size() - sent), 0);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      ::closesocket(connection);
    });
  }
  std::string received;

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

HttpTransport& transport() {
  std::string reason;
  HttpTransport* http = host_http_transport(reason);
  EXPECT_NE(nullptr, http) << reason;
  if (http == nullptr) std::abort();
  return *http;
}

HttpRequest request_to(const Server& server) {
  HttpRequest request;
  request.url = server.url();
  request.body = R"({"key":"aw=="})";
  request.headers = {"Authorization: token"};
  request.connect_ms = 500;
  request.total_ms = 500;
  return request;
}

TEST(WinHttpTransport, AnAnswerComesBackWithItsStatusAndBody) {
  Server server;
  server.serve(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\nConnection: close\r\n"
      "date:  Tue, 02 Jul 2024 12:37:25 GMT \r\n\r\n{\"code\":5}\n",
      0);
  const HttpAnswer answer = transport().post(request_to(server));
  EXPECT_EQ(HttpAnswer::kAnswered, answer.kind) << answer.reason;
  EXPECT_EQ(404, answer.status);
  EXPECT_EQ("{\"code\":5}\n", answer.body);
  // The Date header, as the server sent it, whatever the case of its name.
  EXPECT_EQ("Tue, 02 Jul 2024 12:37:25 GMT", answer.date);
}

TEST(WinHttpTransport, ARequestSentWithoutAnAnswerIsToldFromOneNeverSent) {
  {
    // Taken and read, but never answered within the time bound: it may have been acted on.
    Server server;
    server.serve("", 1500);
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer answer = transport().post(request_to(server));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(HttpAnswer::kNoAnswer, answer.kind);
    EXPECT_NE("", answer.reason);
    EXPECT_LT(took, std::chrono::milliseconds(1400));
    EXPECT_NE(std::string::npos, server.received.find("POST /v3/kv/range HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, server.received.find("Authorization: token\r\n"));
    EXPECT_NE(std::string::npos, server.received.find("Content-Type: application/json\r\n"));
    EXPECT_NE(std::string::npos, server.received.find("{\"key\":\"aw==\"}"));
  }
  {
    // Cut off after the status line: an answer that never came whole.
    Server server;
    server.serve("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"head\"", 0);
    const HttpAnswer answer = transport().post(request_to(server));
    EXPECT_EQ(HttpAnswer::kNoAnswer, answer.kind);
  }
  {
    // Nobody listens: it cannot have been.
    Server server;
    const HttpRequest request = request_to(server);
    server.close();
    const HttpAnswer answer = transport().post(request);
    EXPECT_EQ(HttpAnswer::kNotSent, answer.kind);
    EXPECT_NE("", answer.reason);
  }
}

TEST(WinHttpTransport, AnAnswerTooLargeIsRefused) {
  Server server;
  const std::string body(2 * 1024 * 1024, 'x');
  server.serve("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body,
               0);
  HttpRequest request = request_to(server);
  request.total_ms = 5000;
  const HttpAnswer answer = transport().post(request);
  EXPECT_EQ(HttpAnswer::kNoAnswer, answer.kind);
  EXPECT_EQ("the answer is too large", answer.reason);
  EXPECT_EQ("", answer.body);
}

TEST(WinHttpTransport, TlsFilesItCannotUseAreRefusedBeforeAnythingIsSent) {
  const struct {
    TlsFiles tls;
    const char* reason;
  } cases[] = {
      {{"", "client.pem", "client.key"}, "a client certificate (ETCDCTL_CERT, ETCDCTL_KEY)"},
      {{"", "", "client.key"}, "a client certificate (ETCDCTL_CERT, ETCDCTL_KEY)"},
      {{"ca.pem", "", ""}, "a CA file (ETCDCTL_CACERT)"},
  };
  for (const auto& c : cases) {
    Server server;
    HttpRequest request = request_to(server);
    request.tls = c.tls;
    const HttpAnswer answer = transport().post(request);
    EXPECT_EQ(HttpAnswer::kNotSent, answer.kind) << c.reason;
    EXPECT_EQ(0u, answer.reason.find(c.reason)) << answer.reason;
  }
}

}  // namespace
}  // namespace quorvin
