#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "platform/common_posix.h"
#include "platform/host_posix.h"
#include "platform/signal_names_posix.h"
#include "platform/signals_posix.h"

extern char** environ;

namespace quorvin {
namespace {

// The name of a signal without "SIG" ("INT"), or its number where it has none.
std::string signal_name(int number) {
  const char* name = signal_abbreviation(number);
  return name != nullptr ? name : std::to_string(number);
}

// Takes the blocked `signal_number` where it is pending, without waiting for it.
void take_if_pending(int signal_number) {
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
#ifdef QUORVIN_HAVE_SIGTIMEDWAIT
  const struct timespec no_wait = {0, 0};
  ::sigtimedwait(&just_this, nullptr, &no_wait);  // none waiting: nothing to take
#else
  // Without sigtimedwait (macOS), sigwait takes it, and returns at once for one pending.
  sigset_t pending;
  int taken = 0;
  if (::sigpending(&pending) == 0 && sigismember(&pending, signal_number)) {
    ::sigwait(&just_this, &taken);
  }
#endif
}

// Passes `signal_number`, blocked here, on to the action whose shell is `child`. When this
// run leads its process group (a job of a shell with job control, a service), the group
// holds the action's processes, and all of them get it: none runs on without its parent.
// Otherwise the group is the caller's as well, and only the action's shell gets it.
void pass_on(pid_t child, int signal_number) {
  // A process that is gone or a group that is empty has nobody left to tell: no failure.
  if (::getpgrp() != ::getpid()) {
    ::kill(child, signal_number);
    return;
  }
  ::kill(0, signal_number);
  // This run got it too: taken at once, so that it is not passed on again.
  take_if_pending(signal_number);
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

// What the run changes of its own signals while its action runs, and gives back after.
struct WaitSignals {
  struct sigaction old_int, old_quit, old_child;
  sigset_t passed;    // SIGTERM and SIGHUP where they have their default action
  sigset_t old_mask;  // the run's mask before, which the action gets
};

// sigaction and sigprocmask fail only for a signal number or a `how` that is no such
// thing: none of the calls below can.
void take_signals_for_wait(WaitSignals& saved) {
  // As system(3) does: the parent ignores interrupt and quit while it waits; the child
  // gets them, and SIGPIPE and SIGXFSZ, as quorvin was started with them.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &saved.old_int);
  ::sigaction(SIGQUIT, &ignore, &saved.old_quit);
  // A caller that ignores SIGCHLD would have the system reap the child, and its status
  // would be lost to the wait.
  struct sigaction child_default = {};
  child_default.sa_handler = SIG_DFL;
  sigemptyset(&child_default.sa_mask);
  ::sigaction(SIGCHLD, &child_default, &saved.old_child);
  // SIGTERM and SIGHUP for the run while the action runs are the action's too: they are
  // taken as they come, passed on, and the run ends by them after the action. One the
  // caller ignored stays ignored, for the action as well.
  sigemptyset(&saved.passed);
  for (int signal_number : {SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      sigaddset(&saved.passed, signal_number);
    }
  }
  sigset_t child_block = saved.passed;
  sigaddset(&child_block, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_block, &saved.old_mask);
}

void give_signals_back(const WaitSignals& saved, int passed_on) {
  ::sigaction(SIGINT, &saved.old_int, nullptr);
  ::sigaction(SIGQUIT, &saved.old_quit, nullptr);
  ::sigaction(SIGCHLD, &saved.old_child, nullptr);
  // A run that passed a signal on ends by it once its record is complete; one more like it
  // (timeout signals the run and then its whole group) waits until then, blocked, instead
  // of ending the run before it has written how its action ended.
  sigset_t after = saved.old_mask;
  if (passed_on != 0) sigaddset(&after, passed_on);
  ::sigprocmask(SIG_SETMASK, &after, nullptr);
}

// Starts `shell -c command_line` with the dispositions quorvin started with and the mask
// `mask`: 0, or the error that kept it from starting.
int spawn_shell(char* shell, const std::string& command_line, const sigset_t& mask, pid_t& child) {
  posix_spawnattr_t attributes;
  const int unset = posix_spawnattr_init(&attributes);
  if (unset != 0) return unset;
  // These fail only for flags that are no such thing, which these are not.
  posix_spawnattr_setsigdefault(&attributes, &signals_default_at_start());
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char dash_c[] = "-c";
  std::string command = command_line;
  char* argv[] = {shell, dash_c, command.data(), nullptr};
  const int error = ::posix_spawn(&child, shell, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);  // frees what init took; it cannot fail here
  return error;
}

// How the action ended, from its wait status and the signal passed on to it.
CommandEnd end_of(int status, int passed_on) {
  CommandEnd end;
  if (WIFSIGNALED(status)) {
    end.exit_status = 128 + WTERMSIG(status);
    end.signal = signal_name(WTERMSIG(status));
  } else {
    end.exit_status = WEXITSTATUS(status);
  }
  if (passed_on != 0) end.passed_on = signal_name(passed_on);
  return end;
}

// The result of a start that failed with `error` (0: it started) or whose wait failed
// with `wait_error`, and its reason.
StartResult start_result_of(const char* shell, int error, int wait_error, std::string& reason) {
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

}  // namespace

StartResult PosixProcesses::run_command_line(const std::string& command_line, CommandEnd& end,
                                             std::string& reason) {
  ignore_write_signals();
  note_child_signals();
  open_closed_standard_streams();
  WaitSignals saved;
  take_signals_for_wait(saved);
  char shell[] = "/bin/sh";
  pid_t child = -1;
  const int error = spawn_shell(shell, command_line, saved.old_mask, child);
  int wait_error = 0;
  int passed_on = 0;
  if (error == 0) {
    int status = 0;
    wait_error = wait_passing_on(child, saved.passed, status, passed_on);
    end = end_of(status, passed_on);
  }
  give_signals_back(saved, passed_on);
  return start_result_of(shell, error, wait_error, reason);
}

// The output is flushed by the caller. Each call here only helps the end along: where one
// fails, the process goes on to the return, and the run ends by its status instead.
void PosixProcesses::end_by_signal(const std::string& name) {
  for (int number = 1; number < NSIG; ++number) {
    const char* abbreviation = signal_abbreviation(number);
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

const char* PosixProcesses::processor_status_meaning(int exit_status) const {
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

long long PosixProcesses::process_id() { return ::getpid(); }

bool PosixProcesses::process_alive(long long id) {
  if (id <= 0 || id > INT_MAX) return false;
  // A process of another user is alive too, though it may not be signalled.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace quorvin
