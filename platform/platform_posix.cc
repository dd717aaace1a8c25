#include "platform/platform_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

extern char** environ;

namespace quorvin {
namespace {

// Local year 9999 is the last that the control file can hold.
constexpr int kLastYearField = 9999 - 1900;

bool write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes `path` and its missing parents, mode 0700.
bool make_directories(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const std::string parent = directory_of(path);
  if (parent != path && parent != "." && parent != "/" && !make_directories(parent)) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The terminal settings a prompt changed, for the signal handler to put back.
struct termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;
struct sigaction saved_actions[3];
constexpr int kPromptSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void restore_terminal_and_die(int signal_number) {
  if (terminal_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  // The handler was reset on entry and the signal is not blocked: this ends the process
  // as the signal would have.
  ::raise(signal_number);
}

}  // namespace

Platform& host_platform() {
  static PosixPlatform os;
  return os;
}

PosixPlatform::~PosixPlatform() { PosixPlatform::flush(); }

void PosixPlatform::write_out(std::string_view text) {
  out_buffer_.append(text);
  if (out_buffer_.size() >= 4096) flush();
}

void PosixPlatform::write_err(std::string_view text) {
  flush();
  write_fd(STDERR_FILENO, text);
}

void PosixPlatform::flush() {
  if (out_buffer_.empty()) return;
  write_fd(STDOUT_FILENO, out_buffer_);
  out_buffer_.clear();
}

std::time_t PosixPlatform::now() { return ::time(nullptr); }

bool PosixPlatform::local_time(std::time_t t, std::tm& out) {
  return ::localtime_r(&t, &out) != nullptr;
}

std::time_t PosixPlatform::make_time(std::tm& fields) {
  fields.tm_isdst = -1;
  const std::time_t result = ::mktime(&fields);
  if (result < 0 || fields.tm_year > kLastYearField) return -1;
  return result;
}

std::string PosixPlatform::state_directory() {
  std::string base;
  const char* state_home = ::getenv("XDG_STATE_HOME");
  if (state_home != nullptr && state_home[0] == '/') {
    base = state_home;
  } else {
    const char* home = ::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const struct passwd* entry = ::getpwuid(::getuid());
      home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == '\0') return std::string();
    base = home;
    if (base.back() != '/') base += '/';
    base += ".local/state";
  }
  if (base.back() != '/') base += '/';
  base += "quorvin";
  // A directory that cannot be made shows up as a control file that cannot be written.
  make_directories(base);
  return base + '/';
}

bool PosixPlatform::read_file(const std::string& path, std::string& content) {
  content.clear();
  // Without a writer a pipe reads as empty instead of waiting; files do not notice.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}

int PosixPlatform::create_temp(const std::string& target, std::string& temp_path) {
  std::string pattern = target + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) temp_path = pattern;
  return fd;
}

bool PosixPlatform::write_all(int handle, std::string_view data) { return write_fd(handle, data); }

bool PosixPlatform::sync_file(int handle) { return ::fsync(handle) == 0; }

bool PosixPlatform::close_file(int handle) { return ::close(handle) == 0; }

bool PosixPlatform::rename_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool PosixPlatform::sync_directory_of(const std::string& path) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a directory at all; that is no failure of ours.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

void PosixPlatform::remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::string PosixPlatform::replacement_target(const std::string& path) {
  std::string target = path;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      target = resolved;
      ::free(resolved);
    }
  }
  if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return std::string();
  return target;
}

int PosixPlatform::acquire_lock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void PosixPlatform::release_lock(int handle) {
  if (handle >= 0) ::close(handle);
}

StartResult PosixPlatform::run_command_line(const std::string& command_line) {
  // As system(3) does: the parent ignores interrupt and quit while it waits, the child
  // gets them at their defaults.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int, old_quit;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  sigset_t child_block, old_mask;
  sigemptyset(&child_block);
  sigaddset(&child_block, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_block, &old_mask);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &old_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string command = command_line;
  char* argv[] = {shell, dash_c, command.data(), nullptr};
  pid_t child = -1;
  const int error = ::posix_spawn(&child, shell, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);

  if (error == 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  switch (error) {
    case 0:
      return StartResult::kRan;
    case ENOMEM:
      return StartResult::kNoMemory;
    case E2BIG:
      return StartResult::kTooLong;
    default:
      return StartResult::kOther;
  }
}

void PosixPlatform::begin_prompt() {
  flush();
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
  struct sigaction restore = {};
  restore.sa_handler = restore_terminal_and_die;
  sigemptyset(&restore.sa_mask);
  restore.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int i = 0; i < 3; ++i) ::sigaction(kPromptSignals[i], &restore, &saved_actions[i]);

  struct termios raw = saved_terminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  terminal_changed = 1;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void PosixPlatform::end_prompt() {
  if (!terminal_changed) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  terminal_changed = 0;
  for (int i = 0; i < 3; ++i) ::sigaction(kPromptSignals[i], &saved_actions[i], nullptr);
}

bool PosixPlatform::key_waiting() {
  constexpr int kWaitMs = 100;
  if (pending_key_ >= 0) return true;
  if (input_ended_) {
    // No key will ever come; wait as a poll would, so that the countdown costs nothing.
    ::poll(nullptr, 0, kWaitMs);
    return false;
  }
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&input, 1, kWaitMs);
  if (ready <= 0) return false;
  unsigned char byte = 0;
  const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
  if (got == 1) {
    pending_key_ = byte;
    return true;
  }
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) input_ended_ = true;
  return false;
}

int PosixPlatform::read_key() {
  while (pending_key_ < 0 && !input_ended_) key_waiting();
  const int key = pending_key_;
  pending_key_ = -1;
  return key;
}

void PosixPlatform::put_char(char c) { put_text(std::string_view(&c, 1)); }

void PosixPlatform::put_text(std::string_view text) {
  flush();
  write_fd(STDOUT_FILENO, text);
}

}  // namespace quorvin
