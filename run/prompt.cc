#include <algorithm>

#include "base/text.h"
#include "run/run.h"

namespace quorvin {
namespace {

// Off a terminal no line begins with a carriage return: the countdown is written once.
void show_countdown(Console& console, const PromptStreams& streams, long remaining) {
  console.write_err(format(streams.countdown_redrawn ? "\r<%2ld> " : "<%2ld> ", remaining));
  console.write_err("Do you want to proceed? (y) ");
}

// Puts the console back however the prompt ends.
class PromptScope {
 public:
  explicit PromptScope(Console& console) : console_(console), streams_(console_.begin_prompt()) {}
  ~PromptScope() { console_.end_prompt(); }
  PromptScope(const PromptScope&) = delete;
  PromptScope& operator=(const PromptScope&) = delete;

  const PromptStreams& streams() const { return streams_; }

 private:
  Console& console_;
  const PromptStreams streams_;
};

// The answer a key gives: y for y, Y and Enter, otherwise the key folded to lower case, or
// '\0' for a key that is no ASCII character.
char answer_of(int key) {
  const char answer = key >= 0 && key < 0x80 ? fold_lower(static_cast<char>(key)) : '\0';
  // Enter: a carriage return, or the line feed a terminal turns it into.
  return answer == '\r' || answer == '\n' ? 'y' : answer;
}

// The answer typed before the countdown from `prompt_seconds` runs out at `deadline`, or 'y'
// when it does. A stop and a resume begin the countdown again.
char wait_for_answer(Session& session, const PromptStreams& streams, std::time_t deadline,
                     std::int32_t prompt_seconds) {
  Console& console = session.os.console;
  long remaining = prompt_seconds;
  long last_shown = remaining;
  show_countdown(console, streams, remaining);
  for (;;) {
    if (console.key_waiting()) {
      const char answer = answer_of(console.read_key());
      // A key that is no printable character is not echoed: the terminal would take it
      // as a command.
      if (answer >= 0x20 && answer < 0x7f) console.put_char(answer);
      return answer;
    }
    if (console.resumed()) {
      // A person who comes back after a stop is asked again, not overtaken by the clock.
      deadline = session.os.clock.now() + prompt_seconds;
      remaining = last_shown = prompt_seconds;
      if (streams.countdown_redrawn) show_countdown(console, streams, remaining);
      continue;
    }
    // The count never shows below 0: a clock that jumped past the deadline times out at
    // once, after the line for 0.
    remaining = std::max<long>(0, static_cast<long>(deadline - session.os.clock.now()));
    if (remaining != last_shown) {
      last_shown = remaining;
      if (streams.countdown_redrawn) show_countdown(console, streams, remaining);
    } else if (remaining <= 0) {
      console.put_text(" - timed out - action proceeding");
      return 'y';
    }
  }
}

// Ends the question's line wherever the question and the answer went.
void close_question(Console& console, const PromptStreams& streams) {
  // The closing goes to standard error with the question when standard output is no
  // terminal; a file there gets no carriage return.
  console.put_text(streams.closing_with_question && !streams.countdown_redrawn ? "\n" : "\r\n");
  // A question kept in a file or pipe gets its own line end when the closing went to the
  // terminal: the record of it ends with a whole line.
  if (!streams.countdown_redrawn && !streams.closing_with_question) console.write_err("\n");
}

}  // namespace

Outcome confirm_action(Session& session, const std::string& action_text,
                       std::int32_t prompt_seconds) {
  Console& console = session.os.console;
  PromptScope scope(console);
  const PromptStreams& streams = scope.streams();
  const std::time_t deadline = session.os.clock.now() + prompt_seconds;
  console.write_err(format("Time interval since last run expired - action is:\n     %s\n",
                           or_no_action(action_text).c_str()));
  if (!streams.keys) {
    // Nobody can answer: there is nothing to wait for.
    console.write_err("Do you want to proceed? (y)  - no terminal to answer - action proceeding\n");
    return std::nullopt;
  }
  const char answer = wait_for_answer(session, streams, deadline, prompt_seconds);
  close_question(console, streams);
  if (answer == 'y') return std::nullopt;
  console.write_err("Action posponed\n");
  return kNotRun;
}

}  // namespace quorvin
