#include "platform/terminal_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

namespace quorvin {
namespace {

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
constexpr std::size_t kPromptSignalCount =
    std::size(kEndingSignals) + std::size(kStoppingSignals) + 1;  // and SIGCONT
struct sigaction saved_actions[kPromptSignalCount];
bool handled[kPromptSignalCount];

// The terminal's settings made `settings`, with SIGTTOU and SIGTTIN kept from stopping the
// process: a run moved to the background gives the terminal its settings back all the
// same. Safe in a signal handler, where nothing could be done about a failure: a terminal
// that takes no settings keeps the ones it has.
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

// In a signal handler nothing can be done about a call that fails: each leaves the
// process as it was, and the stop comes by the default action or not at all.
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

void install_prompt_handler(std::size_t slot, int signal_number, void (*handler)(int), int flags) {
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

void for_each_prompt_signal(void (*each)(std::size_t slot, int signal_number, bool stopping)) {
  std::size_t slot = 0;
  for (int signal_number : kEndingSignals) each(slot++, signal_number, false);
  for (int signal_number : kStoppingSignals) each(slot++, signal_number, true);
  each(slot, SIGCONT, true);
}

// A continue is always noted; the other handlers put the terminal's settings back.
void install_prompt_handlers() {
  for_each_prompt_signal([](std::size_t slot, int signal_number, bool stopping) {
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

bool save_terminal_settings(int fd) { return ::tcgetattr(fd, &saved_terminal) == 0; }

bool saved_settings_give_keys_as_typed() { return (saved_terminal.c_lflag & (ICANON | ECHO)) == 0; }

void start_terminal_prompt(int fd) {
  continued = 0;
  terminal_fd = fd;
  install_prompt_handlers();
}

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

void make_terminal_raw_again_after_continue() {
  if (!terminal_needs_raw) return;
  // In the background, again at the next poll: once the run is in the foreground.
  terminal_needs_raw = 0;
  if (!make_terminal_raw()) terminal_needs_raw = 1;
}

bool take_continued() {
  if (!continued) return false;
  continued = 0;
  return true;
}

void forget_terminal() {
  terminal_changed = 0;
  terminal_fd = -1;
}

void end_terminal_prompt() {
  put_back_terminal();
  terminal_needs_raw = 0;
  // A disposition that cannot be put back stays the prompt's, which ends or stops the
  // process as the default would, after putting back settings it no longer changed.
  for_each_prompt_signal([](std::size_t slot, int signal_number, bool) {
    if (handled[slot]) ::sigaction(signal_number, &saved_actions[slot], nullptr);
    handled[slot] = false;
  });
  terminal_fd = -1;
}

}  // namespace quorvin
