#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_platform.h"

namespace quorvin {
namespace {

struct Parsed {
  Outcome end;
  RunSettings settings;
  std::string action_text;
  std::string out, err;
  std::int16_t trace_flag;
};

// Keeps the argument texts alive for the settings that point into them.
struct Parser {
  std::vector<std::string> args;
  std::vector<const char*> pointers;
  FakePlatform os;

  Parsed parse(std::vector<std::string> given) {
    args = std::move(given);
    pointers.clear();
    for (const std::string& arg : args) pointers.push_back(arg.c_str());
    Session session{os};
    Parsed parsed;
    parsed.end = parse_command_line(session, pointers, parsed.settings, parsed.action_text);
    parsed.out = os.out;
    parsed.err = os.err;
    parsed.trace_flag = session.trace_flag;
    return parsed;
  }
};

TEST(CommandLine, NoArgumentsKeepEveryDefault) {
  Parser p;
  Parsed r = p.parse({});
  EXPECT_FALSE(r.end);
  EXPECT_EQ(nullptr, r.settings.do_interval);
  EXPECT_EQ(nullptr, r.settings.first_time);
  EXPECT_EQ(nullptr, r.settings.control_file_name);
  EXPECT_TRUE(r.settings.do_action.empty());
  EXPECT_EQ(0, r.settings.prompt_flag);
  EXPECT_EQ(0, r.settings.reset_flag);
  EXPECT_EQ(0, r.settings.silent_flag);
  EXPECT_EQ(30, r.settings.prompt_seconds);
  EXPECT_EQ("", r.action_text);
  EXPECT_EQ("", r.err);
}

struct FlagCase {
  std::vector<std::string> args;
  int prompt, reset, silent, seconds;
};

TEST(CommandLine, OptionLettersSetTheirFlags) {
  const FlagCase cases[] = {
      {{"/"}, 0, 0, 0, 30},
      {{"-"}, 0, 0, 0, 30},
      {{"/!"}, 0, 0, 0, 30},
      {{"/S", "/P", "/T45"}, 1, 0, 1, 45},
      {{"/s/p"}, 1, 0, 1, 30},
      {{"-s-p"}, 1, 0, 1, 30},
      {{"/!s"}, 0, 0, -1, 30},
      {{"/!r"}, 0, -1, 0, 30},
      {{"/!p"}, -1, 0, 0, 30},
      {{"/~s"}, 0, 0, -1, 30},
      {{"/!!s"}, 0, 0, 1, 30},  // two negations cancel
      {{"/!~s"}, 0, 0, 1, 30},
      {{"/!sp"}, 1, 0, -1, 30},  // a negation covers the next letter only
      {{"/s!"}, 0, 0, 1, 30},    // a negation at the end does nothing
      {{"/!t5"}, 0, 0, 0, 5},    // t ignores a negation
      {{"/t45p"}, 1, 0, 0, 45},
      {{"/t007"}, 0, 0, 0, 7},
      {{"/t2147483647"}, 0, 0, 0, 2147483647},
      {{"/!?", "/!h"}, 0, 0, 0, 30},
  };
  for (const FlagCase& c : cases) {
    Parser p;
    Parsed r = p.parse(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_FALSE(r.end);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.prompt, r.settings.prompt_flag);
    EXPECT_EQ(c.reset, r.settings.reset_flag);
    EXPECT_EQ(c.silent, r.settings.silent_flag);
    EXPECT_EQ(c.seconds, r.settings.prompt_seconds);
  }
}

TEST(CommandLine, OptionINamesTheFileFromTheThirdCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"-ix", "x"}, {"/sifile", "ifile"}, {"/Ipath/to/f.qvn", "path/to/f.qvn"}, {"/!ix", "ix"}};
  for (const auto& [arg, name] : cases) {
    Parser p;
    Parsed r = p.parse({arg, "/s"});
    ASSERT_FALSE(r.end) << arg;
    ASSERT_NE(nullptr, r.settings.control_file_name);
    EXPECT_EQ(name, r.settings.control_file_name);
  }
  // The rest of the argument is the name, not more letters.
  Parser p;
  EXPECT_EQ(0, p.parse({"/ixs"}).settings.silent_flag);
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(CommandLine, MalformedArgumentsEndWith255AndTheirMessage) {
  const ErrorCase cases[] = {
      {{"/X"}, "Illegal option X\n"},
      {{"/s/q"}, "Illegal option q\n"},
      {{"/t"}, "Error in option t - should define time in seconds\n"},
      {{"/t0"}, "Error in option t0 - should define time in seconds\n"},
      {{"/T00x"}, "Error in option T00 - should define time in seconds\n"},
      {{"/t2147483648"}, "Error in option t2147483648 - should define time in seconds\n"},
      {{"/t99999999999999999999"},
       "Error in option t99999999999999999999 - should define time in seconds\n"},
      {{"/i"}, "Error in option /i: /i must specify a filename \n"},
      {{"@day", "@week"}, "Error in @week: Time interval has already been specified by @day\n"},
      {{"#9:00", "#10:00"}, "Error in #10:00: Start time has already been specified by #9:00\n"},
      {{"@da\ny"}, "Error in @da\\ny: A time interval cannot hold a line end\n"},
      {{"@day", "echo", "a\rb"}, "Error in a\\rb: An action cannot hold a line end\n"},
  };
  for (const ErrorCase& c : cases) {
    Parser p;
    Parsed r = p.parse(c.args);
    EXPECT_EQ(255, r.end.value_or(-1)) << c.message;
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST(CommandLine, HelpEndsWithZeroBeforeLaterArguments) {
  for (const char* help : {"/?", "/h", "-H", "/s?"}) {
    Parser p;
    Parsed r = p.parse({help, "@day", "@week", "/X"});
    EXPECT_EQ(0, r.end.value_or(-1)) << help;
    EXPECT_EQ(0u, r.err.find("\nQuorvin v1.1 format is:\n\n")) << help;
    EXPECT_EQ("", r.out);
  }
}

TEST(CommandLine, ActionWordsEachGetOneBlank) {
  Parser p;
  Parsed r = p.parse({"@day", "do.bat", "/s", "@x", "#y"});
  ASSERT_FALSE(r.end);
  EXPECT_EQ("do.bat /s @x #y ", r.action_text);
  EXPECT_EQ(0, r.settings.silent_flag);
  EXPECT_EQ(4u, r.settings.do_action.size());
  EXPECT_STREQ("@day", r.settings.do_interval);

  Parser q;
  EXPECT_EQ("f-prot c: ", q.parse({"f-prot", "c:"}).action_text);
}

TEST(CommandLine, ActionOf255CharactersFitsAndLongerIsRefused) {
  const std::string word254(254, 'a');
  Parser p;
  Parsed fits = p.parse({word254});
  ASSERT_FALSE(fits.end);
  EXPECT_EQ(255u, fits.action_text.size());

  Parser q;
  Parsed refused = q.parse({"echo", std::string(251, 'b')});
  EXPECT_EQ(255, refused.end.value_or(-1));
  EXPECT_EQ("Error in " + std::string(251, 'b') + ": The action is longer than 255 characters\n",
            refused.err);
}

TEST(CommandLine, TraceEchoesArgumentsAfterTheOneThatSwitchesItOn) {
  Parser p;
  Parsed r = p.parse({"/s", "/'", "@day", "#7", "/!'", "/p", "x", "y"});
  ASSERT_FALSE(r.end);
  EXPECT_EQ("Parameter: @day\nParameter: #7\nParameter: /!'\n", r.err);
  EXPECT_EQ(0, r.trace_flag);

  Parser q;
  Parsed on = q.parse({"/'", "@day", "x", "y"});
  EXPECT_EQ("Parameter: @day\nParameter: x\n", on.err);
  EXPECT_EQ(1, on.trace_flag);
}

TEST(Usage, IsTheWholeHelpScreenOnStandardError) {
  const char* expected =
      "\nQuorvin v1.1 format is:\n\n"
      "    quorvin /option @do_interval #first_time do_action\n\n"
      "Quorvin is designed to allow something to be done at intervals and would\n"
      "normally be used within a regularily run BAT file such as AUTOEXEC.BAT.\n"
      "Quorvin does do_action once and then repeats it on or after\n"
      "do_interval has passed. An ERRORLEVEL of 0 is returned when do_action is\n"
      "run and 1 if is not.\n"
      "Do_interval can define a day of the week (eg: Monday, Tu, Wed ..) or a\n"
      "time interval (minute, hour, day, week, month, year). A number may optionally\n"
      "preceed the interval which multiplies it up (2hour, 5days,2tues).\n"
      "First_time is optional and defines the time and date of the first and\n"
      "subsequent do_actions. Its format is #hr:min/day/month/year eg. #12:30/2/7/96.\n"
      "Do_action is optional and may define a program or BAT file.\n"
      "\nPossible options are:\n"
      "  ?  Give this help information\n"
      "  h  Give this help information\n"
      "  ifilename  Define file for Quorvin control information.\n"
      "  r  Reset control file settings - test facility\n"
      "  s  Silent flag - run without giving messages\n\n"
      "Examples are:\n"
      "  quorvin @day do.bat\n"
      "                  Run DO.BAT once every day\n"
      "  quorvin @3days f-prot c:\n"
      "                  Run F-PROT once every 3 days\n"
      "  quorvin @Tues f-prot c:\n"
      "                  Run F-PROT once on or after every Tuesday\n"
      "  quorvin @Month c:doback.bat\n"
      "                  Run DOBACK once on or after the start of each month\n"
      "  quorvin @Month #12:00/5 c:doback.bat\n"
      "                  Run DOBACK once on or after 12:00 on the 5th of each month\n"
      "\n";
  FakePlatform os;
  EXPECT_EQ(0, run_with(os, {"/s", "/?"}));
  EXPECT_EQ(expected, os.err);
  EXPECT_EQ("", os.out);
  EXPECT_TRUE(os.files.empty());
}

}  // namespace
}  // namespace quorvin
