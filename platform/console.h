// The streams and the keys: what a run writes, and what a person types at its prompt.
//
// Abstract so it can be faked in tests; each system's console_*.cc has the real one.
#pragma once

#include <string_view>

namespace quorvin {

// Where a confirmation prompt's texts reach a person, as begin_prompt finds the streams.
struct PromptStreams {
  // Standard error, which carries the question, is a terminal, so the countdown line can
  // be rewritten in place each second. Otherwise it is written once.
  bool countdown_redrawn = true;
  // put_char and put_text write to standard error as well, because standard output is no
  // terminal.
  bool closing_with_question = false;
  // A key can come: there is a terminal to answer at. Without one, nobody is asked.
  bool keys = true;
};

class Console {
 public:
  // Standard output is buffered until flush(); standard error is written at once, after
  // the buffered output, so that lines of both keep their order.
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
  virtual void flush() = 0;

  // begin_prompt/end_prompt bracket a confirmation prompt. Keys come from a terminal only:
  // standard input when it is one, else the controlling terminal (the console); with
  // neither, no key ever comes. Standard input that is no terminal is never read. The
  // terminal gives keys without echo or line editing while the prompt asks, and gets its
  // settings back on every way out and before the process is stopped.
  // begin_prompt tells where the prompt's texts reach a person. key_waiting waits at most
  // 100 ms for a key. read_key gives one whole key: a byte, or kLongKey for any key that is
  // no single byte (an escape sequence, a character outside ASCII, a key that gives no
  // character, a key with Alt, or with Ctrl where the console tells it apart); -1 when no
  // key can come. resumed is true once after the process was stopped and continued during
  // the prompt. put_char and put_text write at once to standard output when it is a
  // terminal, else to standard error: never into a file or pipe that standard output
  // names.
  static constexpr int kLongKey = 0x100;
  virtual PromptStreams begin_prompt() = 0;
  virtual void end_prompt() = 0;
  virtual bool key_waiting() = 0;
  virtual int read_key() = 0;
  virtual bool resumed() = 0;
  virtual void put_char(char c) = 0;
  virtual void put_text(std::string_view text) = 0;

 protected:
  // Never owned through the seam: each system's objects live as long as the process.
  ~Console() = default;
};

}  // namespace quorvin
