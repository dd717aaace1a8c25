#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <new>

#include "platform/common_posix.h"
#include "platform/host_posix.h"
#include "platform/signals_posix.h"
#include "platform/terminal_posix.h"

namespace quorvin {
namespace {

// Out of memory there may be no memory left to throw with: the run ends here, with its
// message, before anything more is written. A record half made stays in `<name>.new`,
// which the next run removes; the lock ends with the process.
void out_of_memory() {
  static constexpr char kMessage[] = "Error: out of memory\n";
  host_system().console.flush();
  // The run ends here whether the message reached standard error or not.
  write_fd(STDERR_FILENO, std::string_view(kMessage, sizeof kMessage - 1));
  ::_exit(255);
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

}  // namespace

PosixConsole::PosixConsole() { std::set_new_handler(out_of_memory); }

PosixConsole::~PosixConsole() { PosixConsole::flush(); }

void PosixConsole::set_write_function(WriteFunction write) { quorvin::set_write_function(write); }

void PosixConsole::write_out(std::string_view text) {
  if (out_buffer_.keep(text)) flush();
}

// A stream that cannot be written (a closed pipe, a full disk) loses the text and
// nothing else: the run goes on and keeps its status.
void PosixConsole::write_err(std::string_view text) {
  flush();
  write_fd(STDERR_FILENO, text);
}

void PosixConsole::flush() {
  // As for standard error: output that cannot be written is lost, and the run goes on.
  out_buffer_.drain([](std::string_view text) { write_fd(STDOUT_FILENO, text); });
}

PromptStreams PosixConsole::begin_prompt() {
  ignore_write_signals();
  note_child_signals();
  open_closed_standard_streams();
  flush();
  pending_key_ = -1;
  PromptStreams streams;
  streams.countdown_redrawn = ::isatty(STDERR_FILENO) == 1;
  const bool output_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  streams.closing_with_question = !output_is_terminal;
  closing_fd_ = output_is_terminal ? STDOUT_FILENO : STDERR_FILENO;

  key_fd_ = key_terminal(key_fd_opened_);
  if (key_fd_ >= 0 && !save_terminal_settings(key_fd_)) end_keys();
  streams.keys = key_fd_ >= 0;
  start_terminal_prompt(key_fd_);
  keys_as_typed_ = key_fd_ >= 0 && !saved_settings_give_keys_as_typed();
  // In the background the terminal stays as it is until the run is in the foreground;
  // key_waiting reads no key before then.
  if (keys_as_typed_) make_terminal_raw();
  return streams;
}

void PosixConsole::end_keys() {
  // A terminal the prompt opened only to read keys: a failed close loses nothing.
  if (key_fd_opened_) ::close(key_fd_);
  key_fd_ = -1;
  key_fd_opened_ = false;
}

void PosixConsole::lose_terminal() {
  forget_terminal();
  keys_as_typed_ = false;
  end_keys();
}

void PosixConsole::end_prompt() {
  end_terminal_prompt();
  keys_as_typed_ = false;
  end_keys();
  closing_fd_ = STDOUT_FILENO;
}

bool PosixConsole::key_waiting() {
  constexpr int kWaitMs = 100;
  if (keys_as_typed_) make_terminal_raw_again_after_continue();
  if (pending_key_ >= 0) return true;
  // A terminal that hung up has no foreground any more: it gives no more keys.
  const pid_t foreground = key_fd_ >= 0 ? ::tcgetpgrp(key_fd_) : -1;
  if (foreground < 0 && key_fd_ >= 0 && errno != EINTR) lose_terminal();
  // No key will come, or none while the run is in the background (the keys typed then are
  // the foreground's, and a read would stop the run): wait as a poll would, so that the
  // countdown costs nothing.
  if (key_fd_ < 0 || foreground != ::getpgrp()) {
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
  if (got == 0 || (errno != EINTR && errno != EAGAIN)) lose_terminal();
  return false;
}

int PosixConsole::read_rest_of_key(unsigned char first) {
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
      next(byte);  // the key is long whether its last byte came or not
    }
    return kLongKey;
  }
  const int more = continuation_bytes(first);
  if (more == 0) return first;
  for (int i = 0; i < more && next(byte); ++i) {
  }
  return kLongKey;
}

int PosixConsole::read_key() {
  while (pending_key_ < 0 && key_fd_ >= 0) key_waiting();
  const int key = pending_key_;
  pending_key_ = -1;
  return key;
}

bool PosixConsole::resumed() { return take_continued(); }

void PosixConsole::put_char(char c) { put_text(std::string_view(&c, 1)); }

void PosixConsole::put_text(std::string_view text) {
  flush();
  // As for standard error: text that cannot be written is lost, and the prompt goes on.
  write_fd(closing_fd_, text);
}

}  // namespace quorvin
