#include "platform/platform_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

extern char** environ;

namespace quorvin {
namespace {

PosixPlatform::WriteFunction write_function = ::write;

std::string reason_of(int error) { return std::strerror(error); }

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

// The signals whose disposition at start the action gets back (as system(3) gives it):
// those quorvin leaves as they are, and those it ignores itself.
constexpr int kChildSignals[] = {SIGINT, SIGQUIT};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
sigset_t default_at_start;  // those of them that had their default action, once noted

// Adds those of `signals` whose disposition was the default to `default_at_start`; with
// `change`, each is given that disposition as well.
template <size_t N>
void note_defaults(const int (&signals)[N], const struct sigaction* change) {
  struct sigaction before;
  for (int signal_number : signals) {
    if (::sigaction(signal_number, change, &before) == 0 && before.sa_handler == SIG_DFL) {
      sigaddset(&default_at_start, signal_number);
    }
  }
}

// Quorvin ignores SIGPIPE and SIGXFSZ from its first write on: a reader that went away, or
// a write past a file size limit, fails the write with its error instead of ending the run.
// A call that writes nothing needs neither.
void ignore_write_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  note_defaults(kIgnoredSignals, &ignore);
}

// The dispositions of the others, before a prompt or an action changes them.
void note_child_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  note_defaults(kChildSignals, nullptr);
}

// A closed standard stream would make the next file opened take its number, and the run's
// messages, or its action's, would land in that file: such a stream is opened on
// /dev/null, once, before the first descriptor that is written to or that stays open while
// the run writes (the new record, the lock, the prompt's terminal, the action, a
// connection). A file only read and closed again before anything is written needs none.
void open_closed_standard_streams() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
}

bool write_fd(int fd, std::string_view data) {
  ignore_write_signals();
  while (!data.empty()) {
    const ssize_t written = write_function(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    // Nothing written and no error would loop for ever: a failure like any other.
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The terminal a prompt takes its keys from and the settings it changed, for the signal
// handlers to put back.
struct termios saved_terminal;
volatile sig_atomic_t terminal_fd = -1;
volatile sig_atomic_t terminal_changed = 0;    // the prompt's settings are on the terminal now
volatile sig_atomic_t terminal_needs_raw = 0;  // to be given keys as typed once more
volatile sig_atomic_t continued = 0;

// Signals whose default action ends the process, and those that stop it.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU};
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t kPromptSignalCount =
    std::size(kEndingSignals) + std::size(kStoppingSignals) + 1;  // and SIGCONT
struct sigaction saved_actions[kPromptSignalCount];
bool handled[kPromptSignalCount];

// The terminal's settings made `settings`, with SIGTTOU and SIGTTIN kept from stopping the
// process: a run moved to the background gives the terminal its settings back all the
// same. Safe in a signal handler.
void set_terminal(const struct termios& settings) {
  sigset_t terminal_stops, before;
  sigemptyset(&terminal_stops);
  sigaddset(&terminal_stops, SIGTTOU);
  sigaddset(&terminal_stops, SIGTTIN);
  ::sigprocmask(SIG_BLOCK, &terminal_stops, &before);
  ::tcsetattr(terminal_fd, TCSANOW, &settings);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Only settings this run gave the terminal are put back: once they were put back (at a
// stop), the terminal is left as others have set it since, above all from the background.
void put_back_terminal() {
  if (!terminal_changed) return;
  set_terminal(saved_terminal);
  terminal_changed = 0;
}

extern "C" void restore_terminal_and_end(int signal_number) {
  put_back_terminal();
  // The handler was reset on entry and the signal is not blocked: this ends the process
  // as the signal would have.
  ::raise(signal_number);
}

extern "C" void restore_terminal_and_stop(int signal_number) {
  const int saved_errno = errno;
  put_back_terminal();
  struct sigaction stop = {}, mine = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(signal_number, &stop, &mine);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal_number);  // stops here until continued
  ::sigaction(signal_number, &mine, nullptr);
  terminal_needs_raw = 1;
  continued = 1;
  errno = saved_errno;
}

extern "C" void note_continued(int) {
  terminal_needs_raw = 1;
  continued = 1;
}

void install_prompt_handler(size_t slot, int signal_number, void (*handler)(int), int flags) {
  handled[slot] = false;
  struct sigaction current;
  if (::sigaction(signal_number, nullptr, &current) != 0) return;
  // A signal that the caller had ignored stays ignored.
  if (signal_number != SIGCONT && current.sa_handler != SIG_DFL) return;
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  handled[slot] = ::sigaction(signal_number, &action, &saved_actions[slot]) == 0;
}

void for_each_prompt_signal(void (*each)(size_t slot, int signal_number, bool stopping)) {
  size_t slot = 0;
  for (int signal_number : kEndingSignals) each(slot++, signal_number, false);
  for (int signal_number : kStoppingSignals) each(slot++, signal_number, true);
  each(slot, SIGCONT, true);
}

bool readable_within(int fd, int ms) {
  struct pollfd input = {fd, POLLIN, 0};
  return ::poll(&input, 1, ms) > 0;
}

// The bytes a key of several bytes still has after `first` when it is the lead byte of
// a UTF-8 character; 0 otherwise.
int continuation_bytes(unsigned char first) {
  if (first >= 0xc2 && first <= 0xdf) return 1;
  if (first >= 0xe0 && first <= 0xef) return 2;
  if (first >= 0xf0 && first <= 0xf4) return 3;
  return 0;
}

// Out of memory there may be no memory left to throw with: the run ends here, with its
// message, before anything more is written. A record half made stays in `<name>.new`,
// which the next run removes; the lock ends with the process.
void out_of_memory() {
  static constexpr char kMessage[] = "Error: out of memory\n";
  static_cast<PosixPlatform&>(host_platform()).flush();
  write_fd(STDERR_FILENO, std::string_view(kMessage, sizeof kMessage - 1));
  ::_exit(255);
}

}  // namespace

Platform& host_platform() {
  static PosixPlatform os;
  return os;
}

// The program is handed its words; no text of the whole line is kept.
std::string typed_command_line() { return {}; }

PosixPlatform::PosixPlatform() { std::set_new_handler(out_of_memory); }

PosixPlatform::~PosixPlatform() { PosixPlatform::flush(); }

void PosixPlatform::set_write_function(WriteFunction write) {
  write_function = write != nullptr ? write : ::write;
}

void PosixPlatform::write_out(std::string_view text) {
  out_buffer_.append(text);
  if (out_buffer_.size() >= 4096) flush();
}

// A stream that cannot be written (a closed pipe, a full disk) loses the text and
// nothing else: the run goes on and keeps its status.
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

StateDirectory PosixPlatform::state_directory() {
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

StateDirectory PosixPlatform::existing_state_directory() {
  StateDirectory state;
  std::string directory;
  if (!find_state_directory(state, directory)) return state;
  if (!look_at_state_directory(directory, state) && errno != ENOENT && errno != ENOTDIR) {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(errno);
  }
  return state;
}

ReadResult PosixPlatform::list_directory(const std::string& path, std::vector<std::string>& names,
                                         std::string& reason) {
  names.clear();
  DIR* const directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kAbsent;
    reason = reason_of(errno);
    return ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) {
        reason = reason_of(errno);
        result = ReadResult::kFailed;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  return result;
}

bool PosixPlatform::directory_present(const std::string& path, std::string& directory,
                                      std::string& reason) {
  directory = directory_of(path);
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0) {
    reason = reason_of(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) return true;
  reason = reason_of(ENOTDIR);
  return false;
}

Platform::HelpFacts PosixPlatform::help_facts() const {
  return {"'#12:00/5' (quoted: in a shell # begins a comment)", "/bin/sh -c",
          "$XDG_STATE_HOME/quorvin/ (by default ~/.local/state/quorvin/)", "man quorvin"};
}

namespace {

// Reads the open file `fd`, which held `size` bytes (at most `limit`) when it was looked at.
// The read asks for one byte more: a file that gives all its bytes and not that one has
// ended, so a file takes one read. One that gives more or fewer is read on to its end.
ReadResult read_open_file(int fd, std::size_t size, std::size_t limit, std::string& content,
                          std::string& reason) {
  constexpr std::size_t kChunk = 8192;
  content.resize(size + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) content.resize(have + kChunk);
    const std::size_t asked = content.size() - have;
    const ssize_t got = ::read(fd, content.data() + have, asked);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = reason_of(errno);
      return ReadResult::kFailed;
    }
    have += static_cast<std::size_t>(got);
    if (have > limit) {
      reason = "file too large";
      return ReadResult::kFailed;
    }
    if (have >= size && static_cast<std::size_t>(got) < asked) break;
  }
  content.resize(have);
  return ReadResult::kRead;
}

}  // namespace

ReadResult PosixPlatform::read_file(const std::string& path, std::size_t limit,
                                    std::string& content, std::string& reason) {
  std::optional<std::time_t> ignored;
  return read_file_and_time(path, limit, content, reason, ignored);
}

ReadResult PosixPlatform::read_file_and_time(const std::string& path, std::size_t limit,
                                             std::string& content, std::string& reason,
                                             std::optional<std::time_t>& written) {
  content.clear();
  // Opening a pipe or a device must not wait or take a terminal; neither is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kAbsent;
    reason = reason_of(errno);
    return ReadResult::kFailed;
  }
  struct stat info;
  ReadResult result = ReadResult::kFailed;
  if (::fstat(fd, &info) != 0) {
    reason = reason_of(errno);
  } else if (!S_ISREG(info.st_mode)) {
    reason = "not a regular file";
  } else {
    written = info.st_mtime;
    // Past the limit, the read of the limit and one byte more tells it.
    const std::uintmax_t size = info.st_size > 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    result = read_open_file(fd, static_cast<std::size_t>(std::min<std::uintmax_t>(size, limit)),
                            limit, content, reason);
  }
  ::close(fd);
  if (result != ReadResult::kRead) content.clear();
  return result;
}

Replacement PosixPlatform::plan_replacement(const std::string& path) {
  Replacement plan;
  struct stat info;
  // Nothing there, or a symbolic link: the new file takes the name, 0600, and the link's
  // target is never looked at. A name that cannot be looked at fails when it is made.
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return plan;
  if (!S_ISREG(info.st_mode)) {
    plan.allowed = false;
    plan.reason = "not a regular file";
    return plan;
  }
  plan.mode = info.st_mode & 0777;
  plan.owner = info.st_uid;
  plan.group = info.st_gid;
  // A write-protected file stays as it is, as it would for anyone opening it to write.
  plan.allowed = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  if (!plan.allowed) plan.reason = reason_of(errno);
  return plan;
}

namespace {

// Gives a file this run has just created the mode, group and owner of `like`, whatever
// the umask. Where the user may not give the file that group or owner (only root may give
// a file away), it keeps its own.
void take_mode_of(int fd, const Replacement& like) {
  struct stat info;
  if (::fstat(fd, &info) == 0) {
    if (like.group >= 0 && info.st_gid != static_cast<gid_t>(like.group) &&
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group)) != 0) {
    }
    if (like.owner >= 0 && info.st_uid != static_cast<uid_t>(like.owner) &&
        ::fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(-1)) != 0) {
    }
  }
  ::fchmod(fd, static_cast<mode_t>(like.mode & 0777));
}

}  // namespace

int PosixPlatform::create_new(const std::string& path, const Replacement& like,
                              std::string& reason) {
  open_closed_standard_streams();
  // Only the holder of the lock comes here, so whatever is at the name is a killed run's.
  const int removal = ::unlink(path.c_str()) == 0 ? 0 : errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // What is still in the way (a directory) says more than that something is.
    reason = reason_of(errno == EEXIST && removal != 0 && removal != ENOENT ? removal : errno);
    return -1;
  }
  take_mode_of(fd, like);
  return fd;
}

bool PosixPlatform::write_all(int handle, std::string_view data, std::string& reason) {
  errno = 0;
  if (write_fd(handle, data)) return true;
  // A write that took nothing and said nothing ends the loop with errno unchanged.
  reason = errno != 0 ? reason_of(errno) : "nothing written";
  return false;
}

bool PosixPlatform::sync_file(int handle, std::string& reason) {
  if (::fsync(handle) == 0) return true;
  reason = reason_of(errno);
  return false;
}

bool PosixPlatform::close_file(int handle, std::string& reason) {
  // Linux closes the file even when close fails, and EINTR must not be retried.
  if (::close(handle) == 0) return true;
  reason = reason_of(errno);
  return false;
}

bool PosixPlatform::rename_file(const std::string& from, const std::string& to,
                                std::string& reason) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  reason = reason_of(errno);
  return false;
}

bool PosixPlatform::sync_directory_of(const std::string& path, std::string& reason) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = reason_of(errno);
    return false;
  }
  // Some file systems cannot sync a directory at all; that is no failure of ours.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  if (!ok) reason = reason_of(errno);
  ::close(fd);
  return ok;
}

bool PosixPlatform::remove_file(const std::string& path, std::string& reason) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  reason = reason_of(errno);
  return false;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The lock is on the inode of the record, which a run only ever replaces whole under the
// lock: removing or renaming a name cannot move it, and a run that locked a file no longer
// at the name takes the lock again on the file that is there. While the name holds no
// file, the lock is on the directory, where the file is to be made.
LockResult PosixPlatform::try_lock(const std::string& path, int& handle, std::string& where,
                                   std::string& reason) {
  open_closed_standard_streams();
  constexpr int kAttempts = 16;
  // Read only: a lock needs no more, and nothing is ever written through this handle.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    where = path;
    int fd = ::open(path.c_str(), kFlags);
    // A symbolic link is replaced, never followed; a socket cannot be opened.
    if (fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) {
      reason = reason_of(errno);
      return LockResult::kFailed;
    }
    struct stat opened;
    if (fd >= 0 && stat_handle(fd, &opened) != 0) {
      reason = reason_of(errno);
      ::close(fd);
      return LockResult::kFailed;
    }
    if (fd >= 0 && !S_ISREG(opened.st_mode)) {
      ::close(fd);
      fd = -1;
    }
    const bool on_directory = fd < 0;
    if (on_directory) {
      where = directory_of(path);
      fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        reason = reason_of(errno);
        return LockResult::kFailed;
      }
    }
    int locked;
    while ((locked = lock_handle(fd)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return LockResult::kBusy;
      reason = reason_of(error);
      return LockResult::kFailed;
    }
    // The lock is on what is at the name now, or it is no lock at all.
    struct stat named;
    const bool found = ::lstat(path.c_str(), &named) == 0;
    if (!found && errno != ENOENT) {
      reason = reason_of(errno);
      ::close(fd);
      return LockResult::kFailed;
    }
    if (on_directory ? !(found && S_ISREG(named.st_mode)) : (found && same_file(named, opened))) {
      HeldLock held;
      held.handle = fd;
      held.absent = !found;
      held.device = found ? named.st_dev : 0;
      held.inode = found ? named.st_ino : 0;
      held_.push_back(held);
      handle = fd;
      return LockResult::kLocked;
    }
    ::close(fd);
  }
  where = path;
  reason = "the control file keeps changing";
  return LockResult::kFailed;
}

bool PosixPlatform::lock_still_held(const std::string& path, int handle, std::string& reason) {
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [handle](const HeldLock& lock) { return lock.handle == handle; });
  if (handle < 0 || held == held_.end()) {
    reason = reason_of(EBADF);
    return false;
  }
  struct stat named;
  const bool found = ::lstat(path.c_str(), &named) == 0;
  if (!found && errno != ENOENT) {
    reason = reason_of(errno);
    return false;
  }
  const bool same =
      held->absent ? !found : found && named.st_dev == held->device && named.st_ino == held->inode;
  if (!same) reason = "another process replaced or removed the control file meanwhile";
  return same;
}

int PosixPlatform::lock_handle(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

int PosixPlatform::stat_handle(int fd, struct stat* info) { return ::fstat(fd, info); }

void PosixPlatform::release_lock(int handle) {
  if (handle < 0) return;
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [handle](const HeldLock& lock) { return lock.handle == handle; }),
              held_.end());
  ::close(handle);
}

std::int64_t PosixPlatform::steady_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void PosixPlatform::sleep_ms(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

HttpTransport* PosixPlatform::http_transport(std::string& reason) {
  open_closed_standard_streams();  // its connections stay open while the run writes
  return host_http_transport(reason);
}

bool PosixPlatform::environment_variable(const char* name, std::string& value) {
  const char* found = ::getenv(name);
  if (found == nullptr) return false;
  value = found;
  return true;
}

namespace {

// The name of a signal without "SIG" ("INT"), or its number where it has none.
std::string signal_name(int number) {
  const char* name = ::sigabbrev_np(number);
  return name != nullptr ? name : std::to_string(number);
}

// Passes `signal_number`, blocked here, on to the action whose shell is `child`. When this
// run leads its process group (a job of a shell with job control, a service), the group
// holds the action's processes, and all of them get it: none runs on without its parent.
// Otherwise the group is the caller's as well, and only the action's shell gets it.
void pass_on(pid_t child, int signal_number) {
  if (::getpgrp() != ::getpid()) {
    ::kill(child, signal_number);
    return;
  }
  ::kill(0, signal_number);
  // This run got it too: taken at once, so that it is not passed on again.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  const struct timespec no_wait = {0, 0};
  ::sigtimedwait(&just_this, nullptr, &no_wait);
}

// Waits for `child`, passing each signal of `passed` that arrives meanwhile on to it;
// those signals and SIGCHLD are blocked by the caller. `passed_on` is the last signal
// passed on, or one that came as the child ended, or stays 0. 0, or the error of a wait
// that failed.
int wait_passing_on(pid_t child, const sigset_t& passed, int& status, int& passed_on) {
  sigset_t woken_by = passed;
  sigaddset(&woken_by, SIGCHLD);
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return errno;
    int arrived = 0;
    if (done == 0 && ::sigwait(&woken_by, &arrived) == 0 && arrived != SIGCHLD) {
      passed_on = arrived;
      pass_on(child, arrived);
    }
  }
  sigset_t pending;
  if (::sigpending(&pending) != 0) return 0;
  for (int signal_number : {SIGTERM, SIGHUP}) {
    if (!sigismember(&passed, signal_number) || !sigismember(&pending, signal_number)) continue;
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    int arrived = 0;
    if (::sigwait(&just_this, &arrived) == 0) passed_on = arrived;
  }
  return 0;
}

}  // namespace

StartResult PosixPlatform::run_command_line(const std::string& command_line, CommandEnd& end,
                                            std::string& reason) {
  ignore_write_signals();
  note_child_signals();
  open_closed_standard_streams();
  // As system(3) does: the parent ignores interrupt and quit while it waits; the child
  // gets them, and SIGPIPE and SIGXFSZ, as quorvin was started with them.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int, old_quit;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  // A caller that ignores SIGCHLD would have the system reap the child, and its status
  // would be lost to the wait.
  struct sigaction child_default = {}, old_child;
  child_default.sa_handler = SIG_DFL;
  sigemptyset(&child_default.sa_mask);
  ::sigaction(SIGCHLD, &child_default, &old_child);
  // SIGTERM and SIGHUP for the run while the action runs are the action's too: they are
  // taken as they come, passed on, and the run ends by them after the action. One the
  // caller ignored stays ignored, for the action as well.
  sigset_t passed, child_block, old_mask;
  sigemptyset(&passed);
  for (int signal_number : {SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      sigaddset(&passed, signal_number);
    }
  }
  child_block = passed;
  sigaddset(&child_block, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_block, &old_mask);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigdefault(&attributes, &default_at_start);
  posix_spawnattr_setsigmask(&attributes, &old_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string command = command_line;
  char* argv[] = {shell, dash_c, command.data(), nullptr};
  pid_t child = -1;
  const int error = ::posix_spawn(&child, shell, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);

  int wait_error = 0;
  int passed_on = 0;
  if (error == 0) {
    int status = 0;
    wait_error = wait_passing_on(child, passed, status, passed_on);
    end = CommandEnd();
    if (WIFSIGNALED(status)) {
      end.exit_status = 128 + WTERMSIG(status);
      end.signal = signal_name(WTERMSIG(status));
    } else {
      end.exit_status = WEXITSTATUS(status);
    }
    if (passed_on != 0) end.passed_on = signal_name(passed_on);
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  ::sigaction(SIGCHLD, &old_child, nullptr);
  // A run that passed a signal on ends by it once its record is complete; one more like it
  // (timeout signals the run and then its whole group) waits until then, blocked, instead
  // of ending the run before it has written how its action ended.
  sigset_t after = old_mask;
  if (passed_on != 0) sigaddset(&after, passed_on);
  ::sigprocmask(SIG_SETMASK, &after, nullptr);

  if (wait_error != 0) {
    reason = std::string(shell) + ": waitpid: " + reason_of(wait_error);
    return StartResult::kLost;
  }
  if (error != 0) reason = std::string(shell) + ": " + reason_of(error);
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

void PosixPlatform::end_by_signal(const std::string& name) {
  flush();
  for (int number = 1; number < NSIG; ++number) {
    const char* abbreviation = ::sigabbrev_np(number);
    if (abbreviation == nullptr || name != abbreviation) continue;
    // A core of quorvin tells nothing of the action that was interrupted.
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, number);
    ::raise(number);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    return;
  }
}

const char* PosixPlatform::processor_status_meaning(int exit_status) const {
  // The statuses the shell gives for a command it could not run.
  switch (exit_status) {
    case 127:
      return "the command was not found";
    case 126:
      return "the command was found but could not be run";
    default:
      return nullptr;
  }
}

std::string PosixPlatform::host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

long long PosixPlatform::process_id() { return ::getpid(); }

bool PosixPlatform::process_alive(long long id) {
  if (id <= 0 || id > INT_MAX) return false;
  // A process of another user is alive too, though it may not be signalled.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

std::uint64_t PosixPlatform::random_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits) return bits;
  // Without the kernel's: the clock's nanoseconds and the process, which tell runs apart
  // though anyone could guess them.
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ULL ^
         static_cast<std::uint64_t>(now.tv_sec) << 20 ^ static_cast<std::uint64_t>(::getpid());
}

void PosixPlatform::log_message(std::string_view text) {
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
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  char head[48];
  std::snprintf(head, sizeof head, "<%d>quorvin[%ld]: ", kUserNotice,
                static_cast<long>(::getpid()));
  std::string message = head;
  message.append(text);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    while (::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
           errno == EINTR) {
    }
  }
  ::close(fd);
}

namespace {

// False, changing nothing, in the background: the terminal is the foreground's then.
bool make_terminal_raw() {
  if (::tcgetpgrp(terminal_fd) != ::getpgrp()) return false;
  struct termios raw = saved_terminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  terminal_changed = 1;
  set_terminal(raw);
  return true;
}

// The terminal a person types at: standard input when it is one, else the controlling
// terminal, opened for the prompt alone (`opened` says so); -1 when there is neither, as
// under cron or over a connection without a terminal.
// Either only while the run is in the terminal's foreground process group: a terminal
// that is not the run's controlling one has none of the run's, and a run in the
// background must not touch its terminal at all.
int key_terminal(bool& opened) {
  opened = false;
  if (::isatty(STDIN_FILENO)) {
    return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() ? STDIN_FILENO : -1;
  }
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!::isatty(fd) || ::tcgetpgrp(fd) != ::getpgrp()) {
    ::close(fd);
    return -1;
  }
  opened = true;
  return fd;
}

// Whether a terminal already gives each key as it is typed, without echo. It is then left
// as it is: another prompt on the same terminal may have set it so, and its settings must
// not be taken for the terminal's own, to be put back at the end.
bool gives_keys_as_typed(const struct termios& settings) {
  return (settings.c_lflag & (ICANON | ECHO)) == 0;
}

// A continue is always noted; the other handlers put the terminal's settings back.
void install_prompt_handlers() {
  for_each_prompt_signal([](size_t slot, int signal_number, bool stopping) {
    if (signal_number == SIGCONT) {
      install_prompt_handler(slot, signal_number, note_continued, SA_RESTART);
    } else if (terminal_fd < 0) {
      handled[slot] = false;
    } else if (stopping) {
      install_prompt_handler(slot, signal_number, restore_terminal_and_stop, SA_RESTART);
    } else {
      install_prompt_handler(slot, signal_number, restore_terminal_and_end,
                             SA_RESETHAND | SA_NODEFER);
    }
  });
}

}  // namespace

PromptStreams PosixPlatform::begin_prompt() {
  ignore_write_signals();
  note_child_signals();
  open_closed_standard_streams();
  flush();
  continued = 0;
  pending_key_ = -1;
  PromptStreams streams;
  streams.countdown_redrawn = ::isatty(STDERR_FILENO) == 1;
  const bool output_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  streams.closing_with_question = !output_is_terminal;
  closing_fd_ = output_is_terminal ? STDOUT_FILENO : STDERR_FILENO;

  key_fd_ = key_terminal(key_fd_opened_);
  if (key_fd_ >= 0 && ::tcgetattr(key_fd_, &saved_terminal) != 0) end_keys();
  streams.keys = key_fd_ >= 0;
  terminal_fd = key_fd_;
  install_prompt_handlers();
  keys_as_typed_ = key_fd_ >= 0 && !gives_keys_as_typed(saved_terminal);
  if (keys_as_typed_) make_terminal_raw();
  return streams;
}

void PosixPlatform::end_keys() {
  if (key_fd_opened_) ::close(key_fd_);
  key_fd_ = -1;
  key_fd_opened_ = false;
}

void PosixPlatform::end_prompt() {
  put_back_terminal();
  keys_as_typed_ = false;
  terminal_needs_raw = 0;
  for_each_prompt_signal([](size_t slot, int signal_number, bool) {
    if (handled[slot]) ::sigaction(signal_number, &saved_actions[slot], nullptr);
    handled[slot] = false;
  });
  terminal_fd = -1;
  end_keys();
  closing_fd_ = STDOUT_FILENO;
}

bool PosixPlatform::key_waiting() {
  constexpr int kWaitMs = 100;
  // In the background, again at the next poll: once the run is in the foreground.
  if (terminal_needs_raw && keys_as_typed_) {
    terminal_needs_raw = 0;
    if (!make_terminal_raw()) terminal_needs_raw = 1;
  }
  if (pending_key_ >= 0) return true;
  // No key will come, or none while the run is in the background (the keys typed then are
  // the foreground's, and a read would stop the run): wait as a poll would, so that the
  // countdown costs nothing.
  if (key_fd_ < 0 || ::tcgetpgrp(key_fd_) != ::getpgrp()) {
    ::poll(nullptr, 0, kWaitMs);
    return false;
  }
  if (!readable_within(key_fd_, kWaitMs)) return false;
  unsigned char byte = 0;
  const ssize_t got = ::read(key_fd_, &byte, 1);
  if (got == 1) {
    pending_key_ = read_rest_of_key(byte);
    return true;
  }
  // A terminal that hung up gives no more keys, and has no settings left to put back.
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    terminal_changed = 0;
    keys_as_typed_ = false;
    terminal_fd = -1;
    end_keys();
  }
  return false;
}

int PosixPlatform::read_rest_of_key(unsigned char first) {
  // The bytes of one key arrive together; a lone Escape has nothing after it.
  constexpr int kKeyGapMs = 50;
  constexpr int kLongestSequence = 32;
  const int fd = key_fd_;
  auto next = [fd](unsigned char& byte) {
    return readable_within(fd, kKeyGapMs) && ::read(fd, &byte, 1) == 1;
  };
  unsigned char byte = 0;
  if (first == 0x1b) {
    if (!next(byte)) return first;
    // ESC [ ... final, ESC O x, or ESC with one character (Alt and a key).
    if (byte == '[') {
      for (int i = 0; i < kLongestSequence && next(byte); ++i) {
        if (byte >= 0x40 && byte <= 0x7e) break;
      }
    } else if (byte == 'O') {
      next(byte);
    }
    return kLongKey;
  }
  const int more = continuation_bytes(first);
  if (more == 0) return first;
  for (int i = 0; i < more && next(byte); ++i) {
  }
  return kLongKey;
}

int PosixPlatform::read_key() {
  while (pending_key_ < 0 && key_fd_ >= 0) key_waiting();
  const int key = pending_key_;
  pending_key_ = -1;
  return key;
}

bool PosixPlatform::resumed() {
  if (!continued) return false;
  continued = 0;
  return true;
}

void PosixPlatform::put_char(char c) { put_text(std::string_view(&c, 1)); }

void PosixPlatform::put_text(std::string_view text) {
  flush();
  write_fd(closing_fd_, text);
}

}  // namespace quorvin
