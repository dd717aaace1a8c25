// The terminal a prompt takes its keys from: its settings, changed for the prompt and put
// back on every way out, and the signal handlers that put them back before the process
// ends or stops. State that the console and those handlers share; internal to platform/.
#pragma once

namespace quorvin {

// The terminal a person types at: standard input when it is one, else the controlling
// terminal, opened for the prompt alone (`opened` says so); -1 when there is neither, as
// under cron or over a connection without a terminal.
// Either only while the run is in the terminal's foreground process group: a terminal
// that is not the run's controlling one has none of the run's, and a run in the
// background must not touch its terminal at all.
int key_terminal(bool& opened);

// Notes the settings of the terminal `fd`, to be put back: false when it has none.
bool save_terminal_settings(int fd);
// Whether the saved settings already give each key as it is typed, without echo. The
// terminal is then left as it is: another prompt on the same terminal may have set it so,
// and its settings must not be taken for the terminal's own, to be put back at the end.
bool saved_settings_give_keys_as_typed();

// Starts the prompt on the terminal `fd` (-1 for none): from now on a continue is noted,
// and with a terminal, the signals that end or stop the process put its settings back
// first. A signal that the caller had ignored stays ignored.
void start_terminal_prompt(int fd);
// Gives the terminal keys as typed, without echo. False, changing nothing, in the
// background: the terminal is the foreground's then.
bool make_terminal_raw();
// After a continue, gives the terminal keys as typed once more, as soon as the run is in
// the foreground again.
void make_terminal_raw_again_after_continue();
// Whether the process was continued since the last call (or since the prompt started).
bool take_continued();
// The terminal hung up: it has no settings left to put back.
void forget_terminal();
// Puts the terminal's settings back, if this run changed them, and the signals'
// dispositions as they were before the prompt.
void end_terminal_prompt();

}  // namespace quorvin
