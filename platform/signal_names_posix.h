// The names of signals without "SIG" ("INT"), as the shells' kill -l prints them: the C
// library's own where it has them (glibc's sigabbrev_np), else a table of the signals the
// system's <signal.h> defines. Internal to platform/.
#pragma once

namespace quorvin {

// The name of signal `number` without "SIG", or nullptr for a number that has none.
const char* signal_abbreviation(int number);

// The same from the table, which every build keeps so that the tests can hold it against
// glibc's names where the build uses glibc's.
const char* listed_signal_abbreviation(int number);

}  // namespace quorvin
