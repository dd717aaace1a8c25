// The signal dispositions the run changes for itself and gives back to its action: what
// the writes, the prompt and the action share on POSIX systems. Internal to platform/.
#pragma once

#include <signal.h>

namespace quorvin {

// Quorvin ignores SIGPIPE and SIGXFSZ from its first write on: a reader that went away, or
// a write past a file size limit, fails the write with its error instead of ending the run.
// A call that writes nothing needs neither.
void ignore_write_signals();

// Notes the dispositions of SIGINT and SIGQUIT, before a prompt or an action changes them.
void note_child_signals();

// The signals whose disposition at start the action gets back (as system(3) gives it):
// those of SIGINT, SIGQUIT, SIGPIPE and SIGXFSZ that had their default action, as far as
// the two calls above have noted them.
const sigset_t& signals_default_at_start();

}  // namespace quorvin
