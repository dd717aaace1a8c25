#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#ifdef QUORVIN_HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif

#include <cstdio>
#include <cstring>

#include "platform/common_posix.h"
#include "platform/host_posix.h"
#include "platform/signals_posix.h"

namespace quorvin {
namespace {

// The system log's socket as the C library's syslog(3) names it: /dev/log on Linux,
// /var/run/syslog on macOS, /var/run/log on FreeBSD.
#ifdef _PATH_LOG
constexpr const char* kLogSocket = _PATH_LOG;
#else
constexpr const char* kLogSocket = "/dev/log";
#endif

// A datagram socket for the log, which no action inherits.
int open_log_socket() {
#ifdef QUORVIN_HAVE_SOCK_CLOEXEC
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  // Set apart from the socket (macOS has no SOCK_CLOEXEC). The socket is closed before an
  // action starts: a flag that cannot be set leaves nothing open in one.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Sends `message` on the connected `fd` without waiting; a peer gone away fails the send.
void send_without_waiting(int fd, const std::string& message) {
#ifdef QUORVIN_HAVE_MSG_NOSIGNAL
  constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
  // Without MSG_NOSIGNAL the run ignores SIGPIPE here, as it does from its first write on.
  ignore_write_signals();
  constexpr int kFlags = MSG_DONTWAIT;
#endif
  while (::send(fd, message.data(), message.size(), kFlags) < 0 && errno == EINTR) {
  }
}

// Makes `path` with `mode` exactly, whatever the umask, after its missing parents (mode
// 0755, as mkdir -p makes them with the usual umask). False with errno set.
bool make_directories(const std::string& path, mode_t mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  const std::string parent = directory_of(path);
  if (parent != path && parent != "." && parent != "/" && !make_directories(parent, 0755)) {
    return false;
  }
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST;
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

namespace {

// The directory for control files, without its trailing slash, into `state.path` (with
// it); false, with the problem set, when there is no home to put it in.
bool find_state_directory(StateDirectory& state, std::string& directory) {
  std::string base;
  const char* state_home = ::getenv("XDG_STATE_HOME");
  if (state_home != nullptr && state_home[0] == '/') {
    base = state_home;
  } else {
    // A relative HOME would name another directory from every working directory, and
    // one job would have as many control files.
    const char* home = ::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const struct passwd* entry = ::getpwuid(::getuid());
      home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
      state.problem = StateDirectory::kNoHome;
      return false;
    }
    base = home;
    if (base.back() != '/') base += '/';
    base += ".local/state";
  }
  if (base.back() != '/') base += '/';
  directory = base + "quorvin";
  state.path = directory + '/';
  return true;
}

// Whether the existing directory `info` describes may hold control files.
void check_state_directory(const struct stat& info, StateDirectory& state) {
  if (info.st_uid != ::geteuid()) {
    state.problem = StateDirectory::kForeignOwner;
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    state.problem = StateDirectory::kOpenToOthers;
  }
}

// One look at the directory for control files: false, with errno set, when nothing can be
// seen there; else whether what is there may hold control files.
bool look_at_state_directory(const std::string& directory, StateDirectory& state) {
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) {
    check_state_directory(info, state);
  } else {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(ENOTDIR);
  }
  return true;
}

}  // namespace

StateDirectory PosixEnvironment::state_directory() {
  StateDirectory state;
  std::string directory;
  if (!find_state_directory(state, directory)) return state;
  // Nearly every call finds the directory there: one look decides.
  if (look_at_state_directory(directory, state)) return state;
  struct stat info;
  if (::geteuid() == 0) {
    // Root with another user's HOME (sudo -E, su without -) would make directories of
    // its own in that user's home, and lock the user out of them.
    std::string existing = directory;
    do {
      existing = directory_of(existing);
    } while (existing != "/" && existing != "." && ::stat(existing.c_str(), &info) != 0);
    if (::stat(existing.c_str(), &info) == 0 && info.st_uid != 0) {
      state.problem = StateDirectory::kForeignOwner;
      return state;
    }
  }
  if (!make_directories(directory, 0700) || ::stat(directory.c_str(), &info) != 0) {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(errno);
  } else {
    check_state_directory(info, state);
  }
  return state;
}

StateDirectory PosixEnvironment::existing_state_directory() {
  StateDirectory state;
  std::string directory;
  if (!find_state_directory(state, directory)) return state;
  if (!look_at_state_directory(directory, state) && errno != ENOENT && errno != ENOTDIR) {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(errno);
  }
  return state;
}

Environment::HelpFacts PosixEnvironment::help_facts() const {
  return {"'#12:00/5' (quoted: in a shell # begins a comment)", "/bin/sh -c",
          "$XDG_STATE_HOME/quorvin/ (by default ~/.local/state/quorvin/)", "man quorvin"};
}

bool PosixEnvironment::environment_variable(const char* name, std::string& value) {
  const char* found = ::getenv(name);
  if (found == nullptr) return false;
  value = found;
  return true;
}

std::string PosixEnvironment::host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::uint64_t PosixEnvironment::random_bits() {
  std::uint64_t bits = 0;
#if defined(QUORVIN_HAVE_GETRANDOM)
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits) return bits;
#elif defined(QUORVIN_HAVE_GETENTROPY)
  if (::getentropy(&bits, sizeof bits) == 0) return bits;
#endif
  // Without the kernel's: the clock's nanoseconds and the process, which tell runs apart
  // though anyone could guess them.
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);  // the real-time clock is always there
  return static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ULL ^
         static_cast<std::uint64_t>(now.tv_sec) << 20 ^ static_cast<std::uint64_t>(::getpid());
}

void PosixEnvironment::log_message(std::string_view text) {
  // The datagram syslog(3) sends, at facility user and level notice, but without its
  // time stamp: the C library's local time reads TZ, which may name a FIFO that never
  // answers, and the log daemon stamps what it receives. Sent without waiting, on a socket
  // opened for this message alone: without a log socket, or with a daemon that does not
  // keep up, the message is dropped and the action inherits nothing.
  constexpr int kUserNotice = 1 * 8 + 5;
  const std::string path = log_socket_path();
  sockaddr_un address = {};
  if (path.size() >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = open_log_socket();
  if (fd < 0) return;
  char head[48];
  // Always fits: the process id has at most 20 digits.
  std::snprintf(head, sizeof head, "<%d>quorvin[%ld]: ", kUserNotice,
                static_cast<long>(::getpid()));
  std::string message = head;
  message.append(text);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    send_without_waiting(fd, message);
  }
  ::close(fd);  // sent or dropped: a log message is never waited for
}

std::string PosixEnvironment::log_socket_path() const { return kLogSocket; }

}  // namespace quorvin
