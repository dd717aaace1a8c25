#include "platform/signals_posix.h"

#include <cstddef>

namespace quorvin {
namespace {

// The signals whose disposition at start the action gets back (as system(3) gives it):
// those quorvin leaves as they are, and those it ignores itself.
constexpr int kChildSignals[] = {SIGINT, SIGQUIT};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
sigset_t default_at_start;  // those of them that had their default action, once noted
bool write_signals_ignored = false;
bool child_signals_noted = false;

// Adds those of `signals` whose disposition was the default to `default_at_start`; with
// `change`, each is given that disposition as well.
template <std::size_t N>
void note_defaults(const int (&signals)[N], const struct sigaction* change) {
  struct sigaction before;
  for (int signal_number : signals) {
    // A signal whose disposition cannot be read or set is left as it is, and the action
    // gets it as quorvin has it.
    if (::sigaction(signal_number, change, &before) == 0 && before.sa_handler == SIG_DFL) {
      sigaddset(&default_at_start, signal_number);
    }
  }
}

}  // namespace

void ignore_write_signals() {
  if (write_signals_ignored) return;
  write_signals_ignored = true;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  note_defaults(kIgnoredSignals, &ignore);
}

void note_child_signals() {
  if (child_signals_noted) return;
  child_signals_noted = true;
  note_defaults(kChildSignals, nullptr);
}

const sigset_t& signals_default_at_start() { return default_at_start; }

}  // namespace quorvin
