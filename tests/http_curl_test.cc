// The real HTTP transport against a server in the test: what it tells apart is what the
// etcd store relies on to know whether a write may have happened.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/http.h"

namespace quorvin {
namespace {

// A listening socket on a free port of 127.0.0.1, and one connection served by `serve`.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, ::listen(fd_, 4));
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  ~Server() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/v3/kv/range";
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a connection waits to be taken, for a server that serves none.
  bool reached() const {
    pollfd waiting = {fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Reads the request, then sends `answer` (none when empty) and holds the connection
  // for `hold_ms`.
  void serve(std::string answer, int hold_ms) {
    thread_ = std::thread([this, answer, hold_ms] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos ||
             request.find("}") == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      received = request;
      // The client may hang up before the whole answer is in.
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t put =
            ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
      }
      ::usleep(hold_ms * 1000);
      ::close(connection);
    });
  }
  std::string received;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A build or machine without libcurl has no transport to test: the test says so.
#define TRANSPORT_OR_SKIP(http)                      \
  std::string reason;                                \
  HttpTransport* http = host_http_transport(reason); \
  if (http == nullptr) GTEST_SKIP() << "no transport: " << reason

HttpRequest request_to(const Server& server) {
  HttpRequest request;
  request.url = server.url();
  request.body = R"({"key":"aw=="})";
  request.headers = {"Authorization: token"};
  request.connect_ms = 500;
  request.total_ms = 500;
  return request;
}

TEST(HttpTransport, AnAnswerComesBackWithItsStatusAndBody) {
  TRANSPORT_OR_SKIP(http);
  Server server;
  server.serve(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\nConnection: close\r\n"
      "date:  Tue, 02 Jul 2024 12:37:25 GMT \r\n\r\n{\"code\":5}\n",
      0);
  const HttpAnswer answer = http->post(request_to(server));
  EXPECT_EQ(HttpAnswer::kAnswered, answer.kind) << answer.reason;
  EXPECT_EQ(404, answer.status);
  EXPECT_EQ("{\"code\":5}\n", answer.body);
  // The Date header, as the server sent it, whatever the case of its name.
  EXPECT_EQ("Tue, 02 Jul 2024 12:37:25 GMT", answer.date);
}

TEST(HttpTransport, ARequestSentWithoutAnAnswerIsToldFromOneNeverSent) {
  TRANSPORT_OR_SKIP(http);
  {
    // Taken and read, but never answered: it may have been acted on.
    Server server;
    server.serve("", 1500);
    const HttpAnswer answer = http->post(request_to(server));
    EXPECT_EQ(HttpAnswer::kNoAnswer, answer.kind);
    EXPECT_NE("", answer.reason);
    EXPECT_NE(std::string::npos, server.received.find("POST /v3/kv/range HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, server.received.find("Authorization: token\r\n"));
    EXPECT_NE(std::string::npos, server.received.find("Content-Type: application/json\r\n"));
    EXPECT_NE(std::string::npos, server.received.find("{\"key\":\"aw==\"}"));
  }
  {
    // Nobody listens: it cannot have been.
    Server server;
    const HttpRequest request = request_to(server);
    server.close();
    const HttpAnswer answer = http->post(request);
    EXPECT_EQ(HttpAnswer::kNotSent, answer.kind);
    EXPECT_NE(std::string::npos, answer.reason.find("127.0.0.1")) << answer.reason;
  }
}

// An environment variable set for one test, and put back as it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (was_) {
      ::setenv(name_, was_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// The bounds the transport keeps whatever a server does: each case is a server that would
// lead it past one of them.
TEST(HttpTransport, NoServerLeadsTheTransportPastItsBounds) {
  TRANSPORT_OR_SKIP(http);
  {
    // A redirect is an answer like any other, not followed.
    Server elsewhere;
    Server server;
    server.serve("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url() +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 0);
    const HttpAnswer answer = http->post(request_to(server));
    EXPECT_EQ(HttpAnswer::kAnswered, answer.kind) << answer.reason;
    EXPECT_EQ(307, answer.status);
    EXPECT_FALSE(elsewhere.reached());
  }
  {
    // An answer that grows past the bound as it comes in.
    Server server;
    server.serve("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1100000, 'x'), 0);
    const HttpAnswer answer = http->post(request_to(server));
    EXPECT_EQ(HttpAnswer::kNoAnswer, answer.kind);
    EXPECT_EQ(HttpAnswer::kTooLarge, answer.trouble);
    EXPECT_EQ("the answer is too large", answer.reason);
  }
  {
    // One that announces a length past it is refused before its body, which never comes.
    Server server;
    server.serve("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", 1500);
    const HttpAnswer answer = http->post(request_to(server));
    EXPECT_EQ(HttpAnswer::kTooLarge, answer.trouble) << answer.reason;
    EXPECT_EQ("the answer is too large", answer.reason);
  }
  {
    // A server that takes the request and holds it past the request's time.
    Server server;
    server.serve("", 1500);
    const HttpAnswer answer = http->post(request_to(server));
    EXPECT_EQ(HttpAnswer::kNoAnswer, answer.kind);
    EXPECT_EQ(HttpAnswer::kTimedOut, answer.trouble) << answer.reason;
  }
  {
    // A proxy the environment names is not used: the service is asked directly, and here
    // nobody listens.
    Server proxy;
    Server gone;
    const HttpRequest request = request_to(gone);
    gone.close();
    ScopedVariable http_proxy("http_proxy", proxy.address().c_str());
    ScopedVariable all_proxy("ALL_PROXY", proxy.address().c_str());
    ScopedVariable no_proxy("no_proxy", nullptr);
    ScopedVariable no_proxy_upper("NO_PROXY", nullptr);
    const HttpAnswer answer = http->post(request);
    EXPECT_EQ(HttpAnswer::kNotSent, answer.kind) << answer.reason;
    EXPECT_FALSE(proxy.reached());
  }
}

TEST(HttpTransport, ARequestLibcurlCannotSetUpIsNotSent) {
  TRANSPORT_OR_SKIP(http);
  // libcurl refuses a URL longer than it takes any text.
  Server server;
  HttpRequest request = request_to(server);
  request.url += "?" + std::string(9000000, 'a');
  const HttpAnswer answer = http->post(request);
  EXPECT_EQ(HttpAnswer::kNotSent, answer.kind);
  EXPECT_EQ(0u, answer.reason.find("libcurl cannot set up the request: ")) << answer.reason;
  EXPECT_FALSE(server.reached());
  // The next request is set up afresh.
  server.serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 0);
  const HttpAnswer next = http->post(request_to(server));
  EXPECT_EQ(HttpAnswer::kAnswered, next.kind) << next.reason;
}

TEST(HttpTransport, AServerThatSpeaksNoHttpIsToldApart) {
  TRANSPORT_OR_SKIP(http);
  Server server;
  server.serve("SSH-2.0-OpenSSH_9.2\r\n", 0);
  const HttpAnswer answer = http->post(request_to(server));
  EXPECT_NE(HttpAnswer::kAnswered, answer.kind);
  EXPECT_EQ(HttpAnswer::kNotHttp, answer.trouble) << answer.reason;
  EXPECT_NE(std::string::npos, answer.reason.find("HTTP/0.9")) << answer.reason;
}

// The threads of this process: a run's signal handling counts on its having one.
std::size_t thread_count() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++count;
  }
  return count;
}

// Whether this process has a child, running or ended and not reaped.
bool has_child() { return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD; }

// The test binary is linked with tests/hung_names.cc: a name under .example never
// resolves (for twenty seconds, twice a run's whole time with the cluster), whether
// quorvin or libcurl asks.
HttpRequest request_to_host(const Server& server, const std::string& host) {
  HttpRequest request = request_to(server);
  request.url = server.url(host);
  request.connect_ms = 500;
  request.total_ms = 2000;
  return request;
}

extern "C" void note_alarm(int) {}

TEST(HttpTransport, ANameThatNeverResolvesTakesTheTimeToConnectAndLeavesNothingRunning) {
  TRANSPORT_OR_SKIP(http);
  ASSERT_EQ(1u, thread_count());
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "with a signal every 20 ms" : "undisturbed");
    // A handler without SA_RESTART: every wait of the lookup is cut short again and again.
    struct sigaction alarm = {}, before = {};
    alarm.sa_handler = note_alarm;
    struct itimerval every = {{0, 20000}, {0, 20000}}, never = {};
    if (interrupted) {
      ASSERT_EQ(0, ::sigaction(SIGALRM, &alarm, &before));
      ASSERT_EQ(0, ::setitimer(ITIMER_REAL, &every, nullptr));
    }
    Server server;
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer answer = http->post(request_to_host(server, "stale-member.example"));
    const auto took = std::chrono::steady_clock::now() - started;
    if (interrupted) {
      ::setitimer(ITIMER_REAL, &never, nullptr);
      ::sigaction(SIGALRM, &before, nullptr);
    }
    EXPECT_EQ(HttpAnswer::kNotSent, answer.kind);
    EXPECT_EQ(HttpAnswer::kTimedOut, answer.trouble);
    EXPECT_EQ("Resolving timed out after 500 milliseconds", answer.reason);
    // The request's time to connect, no less and not much more, and counted as spent.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_GE(answer.elapsed_ms, 500);
    // No thread and no process of the lookup's is left.
    EXPECT_EQ(1u, thread_count());
    EXPECT_FALSE(has_child());
    EXPECT_FALSE(server.reached());
  }
}

TEST(HttpTransport, ANameIsReachedAtTheAddressesItResolvesTo) {
  TRANSPORT_OR_SKIP(http);
  // localhost from the hosts file; the other resolves to ::1 and 127.0.0.2, where nobody
  // listens, before 127.0.0.1.
  for (const char* host : {"localhost", "LocalHost", "loopback-twice.example"}) {
    SCOPED_TRACE(host);
    Server server;
    server.serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 0);
    const HttpAnswer answer = http->post(request_to_host(server, host));
    EXPECT_EQ(HttpAnswer::kAnswered, answer.kind) << answer.reason;
    EXPECT_EQ(200, answer.status);
    // Asked for by its name, as TLS checks it too.
    EXPECT_NE(std::string::npos, server.received.find(std::string("\r\nHost: ") + host + ":"))
        << server.received;
  }
  {
    Server server;
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer answer = http->post(request_to_host(server, "unknown.example"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(HttpAnswer::kNotSent, answer.kind);
    EXPECT_EQ(HttpAnswer::kOther, answer.trouble);
    EXPECT_EQ(0u, answer.reason.find("Could not resolve host: unknown.example (")) << answer.reason;
    EXPECT_FALSE(server.reached());
  }
  EXPECT_EQ(1u, thread_count());
  EXPECT_FALSE(has_child());
}

TEST(HttpTransport, TheTimeOfALookupIsTakenFromTheRequests) {
  TRANSPORT_OR_SKIP(http);
  // 800 ms to resolve, then a server that takes the request and never answers: the
  // request ends when its own time is up, not that time after the lookup.
  Server server;
  server.serve("", 1500);
  HttpRequest request = request_to_host(server, "slow.example");
  request.connect_ms = 1000;
  request.total_ms = 1200;
  const auto started = std::chrono::steady_clock::now();
  const HttpAnswer answer = http->post(request);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(HttpAnswer::kNoAnswer, answer.kind) << answer.reason;
  EXPECT_EQ(HttpAnswer::kTimedOut, answer.trouble) << answer.reason;
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::milliseconds(1700));
  EXPECT_GE(answer.elapsed_ms, 1200);
  EXPECT_LT(answer.elapsed_ms, 1700);
}

}  // namespace
}  // namespace quorvin
