#include "platform/signal_names_posix.h"

#include <signal.h>
#include <string.h>

namespace quorvin {
namespace {

struct SignalName {
  int number;
  const char* name;
};

// Where two names share a number, the first is the one given: glibc says POLL for SIGIO
// and ABRT for SIGIOT. The signals past POSIX's are those each system defines.
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
    {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},     {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
    {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
    {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
    {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
    {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "STKFLT"},
#endif
#ifdef SIGWINCH
    {SIGWINCH, "WINCH"},
#endif
#ifdef SIGPOLL
    {SIGPOLL, "POLL"},
#endif
#ifdef SIGIO
    {SIGIO, "IO"},
#endif
#ifdef SIGPWR
    {SIGPWR, "PWR"},
#endif
#ifdef SIGEMT
    {SIGEMT, "EMT"},
#endif
#ifdef SIGINFO
    {SIGINFO, "INFO"},
#endif
#ifdef SIGTHR
    {SIGTHR, "THR"},
#endif
#ifdef SIGLIBRT
    {SIGLIBRT, "LIBRT"},
#endif
};

}  // namespace

const char* listed_signal_abbreviation(int number) {
  for (const SignalName& signal : kSignalNames) {
    if (signal.number == number) return signal.name;
  }
  return nullptr;
}

const char* signal_abbreviation(int number) {
#ifdef QUORVIN_HAVE_SIGABBREV_NP
  return ::sigabbrev_np(number);
#else
  return listed_signal_abbreviation(number);
#endif
}

}  // namespace quorvin
