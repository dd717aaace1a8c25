#include "platform/name_lookup_posix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef QUORVIN_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#endif

#include <cstdint>

#include "platform/common_posix.h"

namespace quorvin {
namespace {

// What the child writes into the pipe: a line with the kind ('A' addresses, 'N' no such
// name, 'F' failed), a line for each address or the reason, and a last line "end", so
// that an answer cut off by the kill is told from a whole one.
constexpr char kEnd[] = "end";

// The numeric form of one address the resolver gave, IPv6 in brackets as a URL has it;
// empty for one that cannot be passed on as a number (a link-local IPv6 address needs its
// interface, which no numeric form carries).
std::string numeric_form(const struct addrinfo& found) {
  char text[INET6_ADDRSTRLEN] = "";
  if (found.ai_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(found.ai_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return "";
    return text;
  }
  if (found.ai_family == AF_INET6) {
    const auto* address = reinterpret_cast<const sockaddr_in6*>(found.ai_addr);
    if (address->sin6_scope_id != 0 ||
        ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) == nullptr) {
      return "";
    }
    return std::string("[") + text + "]";
  }
  return "";
}

// The answer of the resolver for `host`, in the form the pipe carries.
std::string answer_for(const char* host) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host, nullptr, &hints, &found);
  if (result == EAI_NONAME || result == EAI_NODATA) {
    return std::string("N\n") + ::gai_strerror(result) + "\n" + kEnd + "\n";
  }
  if (result != 0) {
    const std::string why = result == EAI_SYSTEM ? reason_of(errno) : ::gai_strerror(result);
    return "F\n" + why + "\n" + kEnd + "\n";
  }
  std::string answer = "A\n";
  for (const struct addrinfo* one = found; one != nullptr; one = one->ai_next) {
    const std::string number = numeric_form(*one);
    if (!number.empty() && answer.find("\n" + number + "\n") == std::string::npos) {
      answer += number + "\n";
    }
  }
  ::freeaddrinfo(found);
  return answer + kEnd + "\n";
}

// A pipe whose ends no action inherits; false with errno set.
bool make_pipe(int ends[2]) {
#ifdef QUORVIN_HAVE_PIPE2
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  // One thread: no other can start a program between the pipe and the flags.
  if (::pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = error;
      return false;
    }
  }
  return true;
#endif
}

// The child: looks `host` up, writes the answer into `out`, and ends. It is the parent's
// to end early; nothing of the run's signal handling or output is its business.
[[noreturn]] void look_up_in_child(const char* host, int out, pid_t parent) {
#ifdef QUORVIN_HAVE_PR_SET_PDEATHSIG
  // A run killed while it waits takes the lookup with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
#else
  (void)parent;
#endif
  // The run's handlers are for the run: here a signal does what it does to any process,
  // and one the run ignores stays ignored.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current;
    if (number == SIGKILL || number == SIGSTOP || ::sigaction(number, nullptr, &current) != 0) {
      continue;
    }
    const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!caught) continue;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(number, &fallback, nullptr);
  }
  // Whatever the resolver would say goes nowhere: the run's streams are the run's.
  if (out <= STDERR_FILENO) {
    out = ::fcntl(out, F_DUPFD, STDERR_FILENO + 1);
    if (out < 0) ::_exit(1);
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null < 0) {
      ::close(fd);
    } else if (null != fd) {
      ::dup2(null, fd);
    }
  }
  if (null > STDERR_FILENO) ::close(null);
  const bool written = write_fd(out, answer_for(host));
  ::_exit(written ? 0 : 1);
}

enum class Read { kWhole, kTimedOut, kFailed };

// Reads `fd` to its end, waiting at most until `end_us` on the monotonic clock.
Read read_until(int fd, std::int64_t end_us, std::string& text, std::string& reason) {
  for (;;) {
    const std::int64_t left_us = end_us - steady_us();
    if (left_us <= 0) return Read::kTimedOut;
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>((left_us + 999) / 1000));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      reason = "poll: " + reason_of(errno);
      return Read::kFailed;
    }
    if (polled == 0) continue;  // the time is up, as the next turn finds
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = "read: " + reason_of(errno);
      return Read::kFailed;
    }
    if (got == 0) return Read::kWhole;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The lookup the child's whole answer tells.
NameLookup lookup_of(const std::string& answer) {
  NameLookup lookup;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t end = answer.find('\n', at);
    if (end == std::string::npos) break;  // a line cut off is no line
    lines.push_back(answer.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2 || lines.back() != kEnd || lines.front().size() != 1) {
    lookup.reason = "the lookup ended without an answer";
    return lookup;
  }
  lines.pop_back();
  const char kind = lines.front()[0];
  lines.erase(lines.begin());
  if (kind == 'A' && !lines.empty()) {
    lookup.kind = NameLookup::kFound;
    lookup.addresses = std::move(lines);
  } else if (kind == 'A') {
    lookup.kind = NameLookup::kNotFound;
    lookup.reason = "no address this system can connect to";
  } else {
    lookup.kind = kind == 'N' ? NameLookup::kNotFound : NameLookup::kFailed;
    lookup.reason = lines.empty() ? "no reason given" : lines.front();
  }
  return lookup;
}

}  // namespace

bool is_numeric_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // A zone after '%' names an interface, as in "[fe80::1%25eth0]".
    const std::string address =
        host.substr(1, host.find('%') == std::string::npos ? host.size() - 2 : host.find('%') - 1);
    struct in6_addr parsed;
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
  }
  // IPv4 in any form the resolver takes for a number without asking anyone: 127.0.0.1,
  // and also 127.1 or 0x7f000001.
  struct in_addr parsed;
  return !host.empty() && host.find_first_not_of("0123456789abcdefABCDEFxX.") == host.npos &&
         ::inet_aton(host.c_str(), &parsed) != 0;
}

NameLookup look_up_name(const std::string& host, int wait_ms) {
  NameLookup lookup;
  const std::int64_t start_us = steady_us();
  open_closed_standard_streams();  // the pipe must not take the place of one
  int ends[2];
  if (!make_pipe(ends)) {
    lookup.reason = "pipe: " + reason_of(errno);
    return lookup;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    look_up_in_child(host.c_str(), ends[1], parent);
  }
  const int fork_error = errno;
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    lookup.reason = "fork: " + reason_of(fork_error);
    return lookup;
  }
  std::string answer, reason;
  const Read read = read_until(ends[0], start_us + std::int64_t{wait_ms} * 1000, answer, reason);
  ::close(ends[0]);
  // Killed whatever it did: one that has answered is ending anyway, and one that still
  // waits for a name server must not outlive the lookup. Until it is reaped its process
  // id is not given to another, so the kill reaches no one else.
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (read == Read::kWhole) {
    lookup = lookup_of(answer);
  } else if (read == Read::kTimedOut) {
    lookup.kind = NameLookup::kTimedOut;
  } else {
    lookup.reason = reason;
  }
  lookup.elapsed_us = steady_us() - start_us;
  return lookup;
}

}  // namespace quorvin
