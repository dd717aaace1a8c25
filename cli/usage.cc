#include "cli/usage.h"

#include "cli/text.h"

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

}  // namespace

void print_usage(Platform& os, const char* version) {
  os.write_err(format("\nQuorvin v%s format is:\n\n", version));
  for (const char* text : kUsageBody) os.write_err(text);
}

}  // namespace quorvin
