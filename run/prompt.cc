#include <algorithm>

#include "cli/text.h"
#include "run/run.h"

namespace quorvin {
namespace {

void show_countdown(Platform& os, long remaining) {
  os.write_err(format("\r<%2ld> ", remaining));
  os.write_err("Do you want to proceed? (y) ");
}

// Puts the console back however the prompt ends.
class PromptScope {
 public:
  explicit PromptScope(Platform& os) : os_(os) { os_.begin_prompt(); }
  ~PromptScope() { os_.end_prompt(); }
  PromptScope(const PromptScope&) = delete;
  PromptScope& operator=(const PromptScope&) = delete;

 private:
  Platform& os_;
};

}  // namespace

Outcome confirm_action(Session& session, const std::string& action_text,
                       std::int32_t prompt_seconds) {
  Platform& os = session.os;
  PromptScope console(os);
  const std::time_t deadline = os.now() + prompt_seconds;
  long remaining = prompt_seconds;
  long last_shown = remaining;
  os.write_err(format("Time interval since last run expired - action is:\n     %s\n",
                      or_no_action(action_text).c_str()));
  show_countdown(os, remaining);

  char answer = 'y';
  for (;;) {
    if (os.key_waiting()) {
      const int key = os.read_key();
      answer = key >= 0 && key < 0x80 ? fold_lower(static_cast<char>(key)) : '\0';
      // Enter: a carriage return from a console, a line feed from a pipe.
      if (answer == '\r' || answer == '\n') answer = 'y';
      // A key that is no printable character is not echoed: the terminal would take it
      // as a command.
      if (answer >= 0x20 && answer < 0x7f) os.put_char(answer);
      break;
    }
    // The count never shows below 0: a deadline passed while the process was stopped
    // times out at once, after the line for 0.
    remaining = std::max<long>(0, static_cast<long>(deadline - os.now()));
    if (remaining != last_shown || os.resumed()) {
      last_shown = remaining;
      show_countdown(os, remaining);
    } else if (remaining <= 0) {
      os.put_text(" - timed out - action proceeding");
      answer = 'y';
      break;
    }
  }
  os.put_text("\r\n");
  if (answer == 'y') return std::nullopt;
  os.write_err("Action posponed\n");
  return kNotRun;
}

}  // namespace quorvin
