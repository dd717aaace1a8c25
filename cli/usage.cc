/*
 * Writes the program's two help texts. The short usage goes to the error stream in pieces, a
 * heading with the version and then a fixed body; the full help goes to the output stream as one
 * formatted text, filled in with facts that the environment supplies. Command-line parsing calls
 * one or the other when it meets a request for help, and the run then ends without reading the
 * arguments that follow. Neither function reports a status itself: the caller chooses it.
 */
#include "cli/usage.h"

#include "base/text.h"

namespace quorvin {
namespace {

// One write each, in this order; the first holds the version.
constexpr const char* kUsageBody[] = {
    "    quorvin /option @do_interval #first_time do_action\n\n",
    "Quorvin is designed to allow something to be done at intervals and would\n",
    "normally be used within a regularily run BAT file such as AUTOEXEC.BAT.\n",
    "Quorvin does do_action once and then repeats it on or after\n",
    "do_interval has passed. An ERRORLEVEL of 0 is returned when do_action is\n",
    "run and 1 if is not.\n",
    "Do_interval can define a day of the week (eg: Monday, Tu, Wed ..) or a\n",
    "time interval (minute, hour, day, week, month, year). A number may optionally\n",
    "preceed the interval which multiplies it up (2hour, 5days,2tues).\n",
    "First_time is optional and defines the time and date of the first and\n",
    "subsequent do_actions. Its format is #hr:min/day/month/year eg. #12:30/2/7/96.\n",
    "Do_action is optional and may define a program or BAT file.\n",
    "\nPossible options are:\n",
    "  ?  Give this help information\n",
    "  h  Give this help information\n",
    "  ifilename  Define file for Quorvin control information.\n",
    "  r  Reset control file settings - test facility\n",
    "  s  Silent flag - run without giving messages\n\n",
    "Examples are:\n",
    "  quorvin @day do.bat\n",
    "                  Run DO.BAT once every day\n",
    "  quorvin @3days f-prot c:\n",
    "                  Run F-PROT once every 3 days\n",
    "  quorvin @Tues f-prot c:\n",
    "                  Run F-PROT once on or after every Tuesday\n",
    "  quorvin @Month c:doback.bat\n",
    "                  Run DOBACK once on or after the start of each month\n",
    "  quorvin @Month #12:00/5 c:doback.bat\n",
    "                  Run DOBACK once on or after 12:00 on the 5th of each month\n",
    "\n",
};

// The help of --help; %s stands, in order, for the version, the first time as it is typed
// here, what runs the action, where the control files live and where the manual is.
constexpr const char kHelp[] =
    "quorvin %s: runs a command at most once per interval\n"
    "\n"
    "Usage: quorvin [options] @do_interval [#first_time] [do_action ...]\n"
    "       quorvin --next[=N] [options] @do_interval [#first_time] [do_action ...]\n"
    "       quorvin --list [--json] [/ifile ...]\n"
    "       quorvin --help | --version\n"
    "\n"
    "  @do_interval  min, hour, day, week, month, year or a weekday (Monday, Tu, ...);\n"
    "                a number in front multiplies it (@2hours, @3days, @2tues)\n"
    "  #first_time   #hr:min/day/month/year, each part optional from the right,\n"
    "                such as %s\n"
    "  do_action     the command, run by %s once the next run time is recorded\n"
    "\n"
    "Options, after / or -, several in one word (/s/p, -sp):\n"
    "  ? or h        the usage text\n"
    "  ifile         the control file to use (the rest of the word is its name)\n"
    "  r             ignore what the control file holds, as on a first run\n"
    "  s             silent: no messages but errors\n"
    "  p             ask before a due run, counting down\n"
    "  tseconds      the length of the countdown (30)\n"
    "  '             trace what is read and worked out\n"
    "  ! or ~        the letter after it is negated (/!s)\n"
    "  --            the next word begins the action, whatever it begins with\n"
    "\n"
    "Long options, each a word of its own, before the action:\n"
    "  --next[=N]    say whether this call would run now and show its next N run\n"
    "                times (5), worked out as a run does; nothing is written.\n"
    "                No action words: the control file's action. With /r: what\n"
    "                the reset run, then the runs after it, record\n"
    "  --list        every control file: next run, time left, last run, how it\n"
    "                ended and where, interval, action and file; nothing is written\n"
    "  --json        with --list: one JSON object per line\n"
    "  --retry-failed\n"
    "                an action that fails (a status other than 0, or killed) leaves\n"
    "                the job due: the previous record is put back, status 255\n"
    "  --help        this help\n"
    "  --version     the version\n"
    "\n"
    "Exit status: 0 the action ran (or the run was due and had no action);\n"
    "1 not due, an unknown interval, or a prompt answered no; 255 an action that\n"
    "cannot be started, and any other error. --next: 0 due now, 1 not due, 255 an\n"
    "error.\n"
    "--list: 0, or 255 when the directory of control files cannot be read.\n"
    "\n"
    "Control files: %s\n"
    "The whole story: %s\n";

}  // namespace

// Reached by the exact word --help, which is matched before option letters are scanned; read as
// letters, its h would bring up the usage text instead. The help goes to the output stream, so it
// can be piped or redirected apart from error messages.
void print_help(Console& console, const Environment& environment, const char* version) {
  // Kept in a local so that the facts object itself lasts until the text has been formatted and
  // written.
  const Environment::HelpFacts facts = environment.help_facts();
  // The arguments must match the %s places in kHelp in number and order: version, example time,
  // command processor, control files, manual. They pass through C variable arguments, so each has
  // to be a plain C string, not a std::string. A literal percent sign added to kHelp would have to
  // be written as %%. The text is far longer than the small buffer in format, so it is built there
  // by the second pass.
  console.write_out(format(kHelp, version, facts.first_time_example, facts.command_processor,
                           facts.control_files, facts.manual));
}

// Reached by the option letters ? and h unless they are negated: /h prints this text and ends the
// run, while /!h prints nothing and the scan goes on to the next letter.
void print_usage(Console& console, const char* version) {
  // Only this heading goes through format, since only it has a value to fill in.
  console.write_err(format("\nQuorvin v%s format is:\n\n", version));
  // The pieces are written as they stand, so a percent sign in them would need no doubling, unlike
  // in kHelp. The loop takes its length from the array, so a line can be added or removed there
  // without changing a count.
  for (const char* text : kUsageBody) console.write_err(text);
}

}  // namespace quorvin
