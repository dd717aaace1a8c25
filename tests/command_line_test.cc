/*
 * Runs the command-line parser over tables of argument lists and checks the settings, the action
 * text, the output and the exit status that come back. Parser holds the argument texts and a
 * FakePlatform, hands pointers to those texts to parse_command_line, and returns what it produced
 * as a Parsed. Settings point into the argument texts, so a Parser must outlive the Parsed taken
 * from it and must not parse again while those pointers are being read. An empty outcome means the
 * program would go on, while a value is the exit status it ends with. parse_typed takes the other
 * route, where the parser also receives the raw line behind the words.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_platform.h"

namespace quorvin {
namespace {

// The result of one parse, copied out of the session and the platform so that a test can check it
// in one place. The const char* members of settings still point into the Parser's args.
struct Parsed {
  Outcome end;
  RunSettings settings;
  std::string action_text;
  std::string out, err;
  // Filled by Parser::parse, like out. parse_typed sets neither of them, so a test that uses it
  // should check the outcome, the settings, the action text and err.
  std::int16_t trace_flag;
};

// Keeps the argument texts alive for the settings that point into them.
struct Parser {
  // Owns the characters. Replacing or growing this vector invalidates the entries of pointers and
  // the settings of earlier results.
  std::vector<std::string> args;
  std::vector<const char*> pointers;
  // Not reset between calls of parse, so a test that checks messages starts with a fresh Parser.
  FakePlatform os;

  // The flag tells the parser whether an argument such as /usr/bin/foo may begin the action (true)
  // or whether a leading slash is read as options (false).
  explicit Parser(bool paths_are_actions = true) { os.paths_are_actions = paths_are_actions; }

  Parsed parse(std::vector<std::string> given) {
    args = std::move(given);
    pointers.clear();
    // The pointers are taken after args has its final contents. Any later change to args could
    // move the strings and leave these pointers dangling.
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
  // No outcome means the parse finished without asking the program to end.
  EXPECT_FALSE(r.end);
  // A null pointer marks a setting that was not given, which keeps it distinct from an empty text.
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

// One row: the arguments, then the expected prompt, reset and silent flags and the prompt seconds.
// A flag is 1 when its letter is given, -1 when the letter is negated and 0 when it does not
// appear.
struct FlagCase {
  std::vector<std::string> args;
  int prompt, reset, silent, seconds;
};

TEST(CommandLine, OptionLettersSetTheirFlags) {
  // Letters are read one after another, in either case, with / and - as mere separators between
  // them. In /!sp the negation is used up by s, giving silent -1 and prompt 1. In /t45p the digits
  // end at p, giving 45 seconds and prompt 1. A negated ? or h gives no help and does not end the
  // program. 2147483647 is the largest number of seconds taken.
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
    // Names the failing row by its first argument, since the checks below share their lines
    // between rows.
    SCOPED_TRACE(c.args[0]);
    EXPECT_FALSE(r.end);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.prompt, r.settings.prompt_flag);
    EXPECT_EQ(c.reset, r.settings.reset_flag);
    EXPECT_EQ(c.silent, r.settings.silent_flag);
    EXPECT_EQ(c.seconds, r.settings.prompt_seconds);
  }
}

// The name starts at a fixed place in the argument, not after the letter i. In -ix the third
// character is x, so the name is x. In /sifile the third character is the i itself, so the name is
// ifile, and /!ix gives ix in the same way.
TEST(CommandLine, OptionINamesTheFileFromTheThirdCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"-ix", "x"}, {"/sifile", "ifile"}, {"/Ipath/to/f.qvn", "path/to/f.qvn"}, {"/!ix", "ix"}};
  for (const auto& [arg, name] : cases) {
    Parser p;
    Parsed r = p.parse({arg, "/s"});
    ASSERT_FALSE(r.end) << arg;
    // Stops the test here on null, because the next line compares a std::string with this pointer
    // and must not read through a null one.
    ASSERT_NE(nullptr, r.settings.control_file_name);
    EXPECT_EQ(name, r.settings.control_file_name);
  }
  // The rest of the argument is the name, not more letters.
  Parser p;
  EXPECT_EQ(0, p.parse({"/ixs"}).settings.silent_flag);
}

// Arguments that must be refused, with the exact text expected on standard error, line end
// included.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// Each command line ends with 255 and its message on standard error alone.
template <std::size_t N>
void expect_refused(const ErrorCase (&cases)[N]) {
  // N is deduced from the table, so a new row is covered without a count to keep in step.
  for (const ErrorCase& c : cases) {
    Parser p;
    Parsed r = p.parse(c.args);
    // An absent outcome shows up as -1, which no expected status uses, so a parse that wrongly
    // goes on cannot pass as 0 or 255.
    EXPECT_EQ(255, r.end.value_or(-1)) << c.message;
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ("", r.out);
  }
}

TEST(CommandLine, MalformedArgumentsEndWith255AndTheirMessage) {
  // The message for t quotes the letter as typed and the digits read after it. /T00x therefore
  // reports T00: reading stops at x, and the value 0 is refused. 2147483648 is one more than the
  // largest value taken. A second interval or start time is refused with both texts named. Line
  // ends are shown as \n or \r escapes, so the message stays on one line.
  const ErrorCase cases[] = {
      {{"/X"}, "Illegal option X\n"},
      {{"/s/q"}, "Illegal option q\n"},
      {{"/t"}, "Error in option t - should define time in seconds\n"},
      {{"/t0"}, "Error in option t0 - should define time in seconds\n"},
      {{"/T00x"}, "Error in option T00 - should define time in seconds\n"},
      {{"/t2147483648"}, "Error in option t2147483648 - should define time in seconds\n"},
      {{"/t99999999999999999999"},
       "Error in option t99999999999999999999 - should define time in seconds\n"},
      // Past 32 bits, 19 digits, and past 64 bits, where a value that wrapped would be 5.
      {{"/t4294967301"}, "Error in option t4294967301 - should define time in seconds\n"},
      {{"/t9223372036854775807"},
       "Error in option t9223372036854775807 - should define time in seconds\n"},
      {{"/t18446744073709551621"},
       "Error in option t18446744073709551621 - should define time in seconds\n"},
      {{"/i"}, "Error in option /i: /i must specify a filename \n"},
      {{"@day", "@week"}, "Error in @week: Time interval has already been specified by @day\n"},
      {{"#9:00", "#10:00"}, "Error in #10:00: Start time has already been specified by #9:00\n"},
      {{"@da\ny"}, "Error in @da\\ny: A time interval cannot hold a line end\n"},
      {{"@day", "echo", "a\rb"}, "Error in a\\rb: An action cannot hold a line end\n"},
  };
  expect_refused(cases);
}

TEST(CommandLine, HelpEndsWithZeroBeforeLaterArguments) {
  // The arguments after the help letter would each lead to a refusal if they were read: a second
  // interval and an unknown letter. Status 0 shows that parsing stopped at the help. In /s? the
  // help letter comes second and still counts.
  for (const char* help : {"/?", "/h", "-H", "/s?"}) {
    Parser p;
    Parsed r = p.parse({help, "@day", "@week", "/X"});
    EXPECT_EQ(0, r.end.value_or(-1)) << help;
    // Position 0 means the text begins with the usage heading. Help asked for by a letter goes to
    // standard error, and standard output stays empty.
    EXPECT_EQ(0u, r.err.find("\nQuorvin v1.1 format is:\n\n")) << help;
    EXPECT_EQ("", r.out);
  }
}

// Arguments and the action text they must give, each word with its following blank, the last one
// too.
struct ActionCase {
  std::vector<std::string> args;
  std::string action_text;
};

TEST(CommandLine, ActionWordsEachGetOneBlank) {
  Parser p;
  // do.bat begins the action, so /s, @x and #y after it are words of the action and not settings.
  // #y is quoted because a shell would take it as the start of a comment.
  Parsed r = p.parse({"@day", "do.bat", "/s", "@x", "#y"});
  ASSERT_FALSE(r.end);
  EXPECT_EQ("do.bat /s @x '#y' ", r.action_text);
  EXPECT_EQ(0, r.settings.silent_flag);
  EXPECT_EQ(4u, r.settings.do_action.size());
  EXPECT_STREQ("@day", r.settings.do_interval);

  Parser q;
  // The hyphen inside f-prot does not make it an option, since it is not the first character.
  EXPECT_EQ("f-prot c: ", q.parse({"f-prot", "c:"}).action_text);

  // The first of several words is the command, whatever the shell would make of it there.
  const ActionCase first_words[] = {
      {{"A=b", "env"}, "'A=b' env "},
      {{"_x1=", "env"}, "'_x1=' env "},
      {{"for", "x"}, "'for' x "},
      {{"if", "true"}, "'if' true "},
      {{"!", "false"}, "'!' false "},
      {{"{", "x"}, "'{' x "},
      // Elsewhere, and where they are no such syntax, the words stay as they are.
      {{"env", "A=b", "for"}, "env A=b for "},
      {{"1A=b", "x"}, "1A=b x "},
      {{"a.b=c", "x"}, "a.b=c x "},
      {{"=x", "y"}, "=x y "},
      {{"format", "c:"}, "format c: "},
      // One word is a whole command line, as the user typed it.
      {{"A=b env"}, "A=b env "},
      {{"for"}, "for "},
  };
  // A shell assignment needs a valid name before the equals sign. 1A=b starts with a digit, a.b=c
  // has a dot in the name and =x has no name, so they stay unquoted, while A=b and _x1= are quoted
  // to be run as commands.
  for (const ActionCase& c : first_words) {
    Parser p;
    EXPECT_EQ(c.action_text, p.parse(c.args).action_text) << c.args[0];
  }
}

TEST(CommandLine, AnAbsolutePathBeginsTheAction) {
  // In these rows the text between the first two slashes holds a character that cannot be read as
  // an option there, such as the o in /home or the v in /srv, and that makes the argument a path.
  // Once it has begun the action, words such as -p, -- and @week belong to the action too.
  const ActionCase cases[] = {
      {{"@day", "/home/ann/x.sh"}, "/home/ann/x.sh "},
      {{"/usr/bin/foo", "/s", "@week", "#9:00"}, "/usr/bin/foo /s @week '#9:00' "},
      {{"/tmp/x.sh", "-p"}, "/tmp/x.sh -p "},
      {{"/opt/backup/run", "--"}, "/opt/backup/run -- "},
      {{"/srv/www/sync.sh"}, "/srv/www/sync.sh "},
      {{"/etc/cron.daily/logrotate"}, "/etc/cron.daily/logrotate "},
      {{"/Home/Ann/X.SH"}, "/Home/Ann/X.SH "},
      {{"/mnt/"}, "/mnt/ "},
      {{"/X/p"}, "/X/p "},
      {{"/s4/x"}, "/s4/x "},      // a digit counts only right after a t
      {{"/t45m/x"}, "/t45m/x "},  // m follows the seconds
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Parser p;
    Parsed r = p.parse(c.args);
    EXPECT_FALSE(r.end);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.action_text, r.action_text);
    // The s in a path such as /srv and the words /s and -p after the path must not have set any
    // flag.
    EXPECT_EQ(0, r.settings.silent_flag);
    EXPECT_EQ(0, r.settings.prompt_flag);
    EXPECT_EQ(nullptr, r.settings.first_time);
  }
}

TEST(CommandLine, WherePathsAreNotActionsASlashAlwaysBeginsOptions) {
  // With paths not taken as actions, /home is read letter by letter. Its h asks for help, so the
  // outcome is 0, although the argument looks like a program to run.
  Parser help(false);
  EXPECT_EQ(0, help.parse({"@day", "/home/ann/x.sh"}).end.value_or(-1));
  Parser error(false);
  // The first letter of /usr is no option, so the same reading ends with 255 and names u.
  Parsed r = error.parse({"/usr/bin/foo"});
  EXPECT_EQ(255, r.end.value_or(-1));
  EXPECT_EQ("Illegal option u\n", r.err);
}

// What an argument list gives: the outcome, the messages and every setting.
std::string summary(const Parsed& r) {
  // A null pointer is printed as a hyphen, since std::string must not be built from null.
  auto text = [](const char* t) { return std::string(t == nullptr ? "-" : t); };
  return "end " + std::to_string(r.end.value_or(-1)) + " err " + r.err + " action " +
         r.action_text + " interval " + text(r.settings.do_interval) + " first " +
         text(r.settings.first_time) + " file " + text(r.settings.control_file_name) + " p " +
         std::to_string(r.settings.prompt_flag) + " r " + std::to_string(r.settings.reset_flag) +
         " s " + std::to_string(r.settings.silent_flag) + " seconds " +
         std::to_string(r.settings.prompt_seconds);
}

TEST(CommandLine, OptionArgumentsWithSlashesKeepTheirMeaning) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Each of these means the same whether or not paths may begin an action. What stands before the
  // second slash can be read as options, as the t45 in /t45/p: the digits end at the slash, then p
  // sets the prompt. In /i/tmp/x.qvn the rest from the third character on is the file name. In the
  // row with /!s/r/' the negation reaches s but not r, and the trace it switches on echoes the
  // next argument.
  const Case cases[] = {
      {{"/s/p"}, "end -1 err  action  interval - first - file - p 1 r 0 s 1 seconds 30"},
      {{"-s-p"}, "end -1 err  action  interval - first - file - p 1 r 0 s 1 seconds 30"},
      {{"/i/tmp/x.qvn"},
       "end -1 err  action  interval - first - file /tmp/x.qvn p 0 r 0 s 0 seconds 30"},
      {{"/Si/home/a.qvn"},
       "end -1 err  action  interval - first - file i/home/a.qvn p 0 r 0 s 1 seconds 30"},
      {{"/sifile"}, "end -1 err  action  interval - first - file ifile p 0 r 0 s 1 seconds 30"},
      {{"/t45p"}, "end -1 err  action  interval - first - file - p 1 r 0 s 0 seconds 45"},
      {{"/t45/p"}, "end -1 err  action  interval - first - file - p 1 r 0 s 0 seconds 45"},
      {{"/!s/r/'", "/!'"},
       "end -1 err Parameter: /!'\n action  interval - first - file - p 0 r 1 s -1 seconds 30"},
      {{"/X"},
       "end 255 err Illegal option X\n action  interval - first - file - p 0 r 0 s 0 seconds 30"},
      {{"//x"},
       "end 255 err Illegal option x\n action  interval - first - file - p 0 r 0 s 0 seconds 30"},
      {{"/t/x"},
       "end 255 err Error in option t - should define time in seconds\n action  interval - first "
       "- file - p 0 r 0 s 0 seconds 30"},
      {{"/"}, "end -1 err  action  interval - first - file - p 0 r 0 s 0 seconds 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Parser p;
    EXPECT_EQ(c.expected, summary(p.parse(c.args)));
    // The same as where a path never begins with a slash.
    Parser q(false);
    EXPECT_EQ(c.expected, summary(q.parse(c.args)));
  }
  // Here h or ? is complete before a further slash, so these remain requests for help and are not
  // taken for paths. The /X that follows would end with 255 if it were read.
  for (const char* help : {"/?", "/h/x", "/H/home", "/s/?/x"}) {
    for (bool paths_are_actions : {true, false}) {
      Parser p(paths_are_actions);
      Parsed r = p.parse({help, "/X"});
      EXPECT_EQ(0, r.end.value_or(-1)) << help;
      EXPECT_EQ(0u, r.err.find("\nQuorvin v1.1 format is:\n\n")) << help;
    }
  }
}

TEST(CommandLine, DoubleHyphenEndsTheOptions) {
  // The first -- is dropped and the words after it form the action, even those that look like
  // options, an interval or a start time. A second -- is an ordinary word. #9:00 stays unquoted
  // because a single word is taken as a whole command line.
  const ActionCase cases[] = {
      {{"--", "/s"}, "/s "},        {{"--", "@day"}, "@day "},
      {{"--", "-x", "y"}, "-x y "}, {{"--", "--"}, "-- "},
      {{"--", "#9:00"}, "#9:00 "},  {{"/s", "@week", "--", "/usr/bin/foo"}, "/usr/bin/foo "},
      {{"/s", "--"}, ""},           {{"--"}, ""},
  };
  for (bool paths_are_actions : {true, false}) {
    for (const ActionCase& c : cases) {
      SCOPED_TRACE(c.args.back());
      Parser p(paths_are_actions);
      Parsed r = p.parse(c.args);
      EXPECT_FALSE(r.end);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(c.action_text, r.action_text);
      // Without words after -- there is no action: the word list and the text must be empty
      // together.
      EXPECT_EQ(c.action_text.empty(), r.settings.do_action.empty());
      EXPECT_EQ(nullptr, r.settings.first_time);
    }
  }
  Parser p;
  Parsed r = p.parse({"--", "@day"});
  // After -- the word @day belongs to the action, so no interval is set.
  EXPECT_EQ(nullptr, r.settings.do_interval);
  // A hyphen pair inside an option argument is still two separators.
  Parser q;
  Parsed s = q.parse({"-s--p", "x"});
  EXPECT_EQ(1, s.settings.silent_flag);
  EXPECT_EQ(1, s.settings.prompt_flag);
  EXPECT_EQ("x ", s.action_text);
}

// The limit counts the blank after the last word. 254 characters and a blank make 255 and fit. In
// the second case echo and its blank take 5, the word 251 and its blank 1, which makes 257.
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

TEST(CommandLine, ActionWordsTheShellWouldReadOtherwiseAreQuoted) {
  // A word is put in single quotes when it holds something a shell would act on. A single quote
  // within the word closes the quoting, is written as \' and opens it again, so it's becomes
  // 'it'\''s'. A # matters at the start of a word but not inside, so a#b stays plain. Bytes
  // outside ASCII stay plain, while control characters are quoted.
  const ActionCase cases[] = {
      // Plain words are joined as they are.
      {{"echo", "do.bat", "/usr/bin/x", "--flag=1", "c:", "a,b", "x@y", "100%", "a#b"},
       "echo do.bat /usr/bin/x --flag=1 c: a,b x@y 100% a#b "},
      {{"echo", "caf\xc3\xa9"}, "echo caf\xc3\xa9 "},
      // Blanks, operators, quotes, expansions, globs, a comment and the empty word.
      {{"rm", "old file"}, "rm 'old file' "},
      {{"echo", "a|b", "x y"}, "echo 'a|b' 'x y' "},
      {{"echo", "tab\there"}, "echo 'tab\there' "},
      {{"echo", "a&b", "x>y", "<in", "a;b", "(x)"}, "echo 'a&b' 'x>y' '<in' 'a;b' '(x)' "},
      {{"echo", "$HOME", "`id`", "\"q\"", "back\\slash"},
       "echo '$HOME' '`id`' '\"q\"' 'back\\slash' "},
      {{"echo", "it's"}, "echo 'it'\\''s' "},
      {{"echo", "'"}, "echo ''\\''' "},
      {{"echo", ""}, "echo '' "},
      {{"ls", "*.txt", "file?", "[ab]", "{a,b}", "~/x", "!"},
       "ls '*.txt' 'file?' '[ab]' '{a,b}' '~/x' '!' "},
      {{"echo", "#", "#note"}, "echo '#' '#note' "},
      {{"echo", "\x01\x7f"}, "echo '\x01\x7f' "},
      // One word is a command line of its own.
      {{"tar czf /tmp/b.tgz ~/doc && echo done"}, "tar czf /tmp/b.tgz ~/doc && echo done "},
      {{"echo a | tr a b"}, "echo a | tr a b "},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.action_text);
    // The interval comes first so that the row's own words begin the action. It is consumed as a
    // setting and does not count among the action's words below.
    std::vector<std::string> args = {"@day"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parser p;
    Parsed r = p.parse(args);
    EXPECT_FALSE(r.end);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.action_text, r.action_text);
    // Quoting changes the text but not the number of words: the list has one entry for each
    // argument, the empty one included.
    EXPECT_EQ(c.args.size(), r.settings.do_action.size());
  }
}

TEST(CommandLine, TheQuotesCountTowardsTheLengthLimit) {
  // "echo " and 249 characters and the blank: 255; quoted, two more.
  const std::string word(249, 'a');
  Parser p;
  EXPECT_EQ(255u, p.parse({"echo", word}).action_text.size());
  Parser q;
  // The word is 247 letters, a blank and b, 249 characters like the one above. The blank inside
  // forces two quotes, so the action is 5 + 251 + 1 = 257 and is refused. The message shows the
  // word without the added quotes.
  Parsed refused = q.parse({"echo", word.substr(2) + " b"});
  EXPECT_EQ(255, refused.end.value_or(-1));
  EXPECT_EQ("Error in " + word.substr(2) + " b: The action is longer than 255 characters\n",
            refused.err);
  Parser r;
  // Two letters fewer make up for the quotes: the word has 247 characters, 249 when quoted, and 5
  // + 249 + 1 = 255 fits.
  EXPECT_EQ(255u, r.parse({"echo", word.substr(4) + " b"}).action_text.size());
}

// Parses a line of words split at single blanks, without quotes, as the system hands it
// over in one text: each word's rest is the line from it on.
Parsed parse_typed(Parser& p, std::string_view line) {
  std::vector<std::string_view> rest;
  p.args.clear();
  for (size_t begin = 0; begin < line.size();) {
    size_t end = line.find(' ', begin);
    // The last word has no blank after it and runs to the end of the line. begin then passes the
    // size and the loop stops.
    if (end == std::string_view::npos) end = line.size();
    p.args.emplace_back(line.substr(begin, end - begin));
    rest.push_back(line.substr(begin));
    begin = end + 1;
  }
  p.pointers.clear();
  // Done in a second pass, because adding to args can move the strings already there and make
  // earlier pointers invalid.
  for (const std::string& word : p.args) p.pointers.push_back(word.c_str());
  Session session{p.os};
  Parsed parsed;
  parsed.end = parse_command_line(session, p.pointers, parsed.settings, parsed.action_text, rest);
  parsed.err = p.os.err;
  return parsed;
}

TEST(CommandLine, ATypedLineGivesTheActionAsTyped) {
  const std::string_view line = "/s @day \"C:\\users\\John Smith\\b.cmd\"  \"x & y\" 'p|q'";
  // The words are written out by hand because this line has quotes and a double blank, which
  // parse_typed does not split as a system would. Double quotes are gone from the words but still
  // present in the rests.
  const std::vector<const char*> words = {"/s", "@day", "C:\\users\\John Smith\\b.cmd", "x & y",
                                          "'p|q'"};
  // Entry n is the line from word n on. "/s " has three characters, so the second rest begins at
  // index 3, and the others are found by the quote that opens their word.
  const std::vector<std::string_view> rest = {line, line.substr(3), line.substr(line.find('"')),
                                              line.substr(line.find("\"x")),
                                              line.substr(line.find('\''))};
  FakePlatform os;
  os.paths_are_actions = false;
  Session session{os};
  RunSettings settings;
  std::string action_text;
  EXPECT_FALSE(parse_command_line(session, words, settings, action_text, rest));
  // The action is the line from its first word to the end, with its quotes and its double blank
  // kept, and one blank added. No shell quoting is applied on this route.
  EXPECT_EQ("\"C:\\users\\John Smith\\b.cmd\"  \"x & y\" 'p|q' ", action_text);
  EXPECT_EQ(1, settings.silent_flag);
  EXPECT_EQ(3u, settings.do_action.size());

  Parser one(false);
  EXPECT_EQ("dir|sort ", parse_typed(one, "@day dir|sort").action_text);
  Parser ended(false);
  EXPECT_EQ("/s x ", parse_typed(ended, "@day -- /s x").action_text);
  Parser none(false);
  Parsed r = parse_typed(none, "/s @day");
  EXPECT_FALSE(r.end);
  EXPECT_EQ("", r.action_text);
  Parser fits(false);
  // The same limit holds here: 5 for echo and its blank, 249 letters and the final blank make 255.
  EXPECT_EQ(255u, parse_typed(fits, "@day echo " + std::string(249, 'a')).action_text.size());
  // The first word that does not fit names the error.
  Parser refused(false);
  Parsed long_line = parse_typed(refused, "@day echo " + std::string(249, 'a') + " b c");
  EXPECT_EQ(255, long_line.end.value_or(-1));
  EXPECT_EQ("Error in b: The action is longer than 255 characters\n", long_line.err);
  Parser early(false);
  // The long word itself passes the limit, 5 + 250 + 1 = 256, so the message names it and not the
  // b after it.
  Parsed long_word = parse_typed(early, "@day echo " + std::string(250, 'a') + " b");
  EXPECT_EQ("Error in " + std::string(250, 'a') + ": The action is longer than 255 characters\n",
            long_word.err);
  Parser line_end(false);
  // parse_typed splits at blanks alone, so the line end stays inside one word and reaches the
  // parser's own check.
  EXPECT_EQ("Error in a\\nb: An action cannot hold a line end\n",
            parse_typed(line_end, "@day echo a\nb").err);
}

TEST(CommandLine, IntervalAndStartTimeOf255CharactersFitAndLongerAreRefused) {
  // The marker counts towards the length: two characters and 253 more make exactly 255, the
  // longest text taken.
  const std::string interval = "@d" + std::string(253, 'a');
  const std::string first_time = "#9" + std::string(253, '0');
  // An empty message marks a row that must be accepted. In the last row the argument has 70002
  // bytes, of which 256 are quoted, which leaves 69746.
  const std::pair<std::string, std::string> cases[] = {
      {interval, ""},
      {first_time, ""},
      {interval + "a",
       "Error in " + interval + "a: The time interval is longer than 255 characters\n"},
      {first_time + "0",
       "Error in " + first_time + "0: The start time is longer than 255 characters\n"},
      {"@d" + std::string(70000, 'a'),
       "Error in @d" + std::string(254, 'a') +
           "... (69746 more bytes): The time interval is longer than 255 characters\n"},
  };
  for (const auto& [argument, message] : cases) {
    Parser p;
    Parsed r = p.parse({argument, "echo"});
    SCOPED_TRACE(argument.size());
    EXPECT_EQ(message.empty() ? -1 : 255, r.end.value_or(-1));
    EXPECT_EQ(message, r.err);
  }
}

// A refused argument of any size is quoted in a short line: its first 256 bytes, cut at
// the start of a character, and how many bytes were left out.
TEST(CommandLine, AHugeRefusedArgumentIsCutInItsMessage) {
  const std::string huge(100 * 1024, 'x');
  // 254 letters and the two characters before them, such as @d, fill the 256 bytes that are
  // quoted.
  const std::string kept(254, 'x');
  const std::string left_out = "... (" + std::to_string(huge.size() - 254) + " more bytes)";
  // Three-byte characters after "@d": the cut falls inside the 85th and keeps 84 whole ones.
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xe2\x82\xac";
  // The expected counts follow from how much of the 256 bytes each prefix takes: 1 for the x, 3
  // for --x, and 1 for the t, which is quoted without its slash. The second interval and start
  // time are reported as duplicates although they are too long as well, so that check comes first.
  // With the three-byte characters, 2 + 84 * 3 = 254 bytes are kept, since the next character
  // would end at byte 257.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"@d" + huge, "x"},
       "Error in @d" + kept + left_out + ": The time interval is longer than 255 characters\n"},
      {{"#9" + huge, "x"},
       "Error in #9" + kept + left_out + ": The start time is longer than 255 characters\n"},
      {{"@day", "@w" + huge},
       "Error in @w" + kept + left_out + ": Time interval has already been specified by @day\n"},
      {{"#9", "#1" + huge},
       "Error in #1" + kept + left_out + ": Start time has already been specified by #9\n"},
      {{"@day", "echo", "x" + huge},
       "Error in x" + std::string(255, 'x') + "... (" + std::to_string(huge.size() - 255) +
           " more bytes): The action is longer than 255 characters\n"},
      {{"--x" + huge},
       "Error: Unknown option --x" + std::string(253, 'x') + "... (" +
           std::to_string(huge.size() - 253) + " more bytes); quorvin --help lists the options\n"},
      {{"/t" + std::string(100 * 1024, '9')},
       "Error in option t" + std::string(255, '9') + "... (" + std::to_string(100 * 1024 - 255) +
           " more bytes) - should define time in seconds\n"},
      {{"@d" + euros, "x"},
       "Error in @d" + euros.substr(0, 84 * 3) + "... (" + std::to_string(2 + euros.size() - 254) +
           " more bytes): The time interval is longer than 255 characters\n"},
  };
  for (const auto& c : cases) {
    // The first three characters are enough to tell the rows apart without printing 100 KiB.
    SCOPED_TRACE(c.args.back().substr(0, 3));
    Parser p;
    Parsed r = p.parse(c.args);
    EXPECT_EQ(255, r.end.value_or(-1));
    EXPECT_EQ(c.message, r.err);
    EXPECT_LT(r.err.size(), 400u);
  }
}

TEST(CommandLine, RetryFailedIsALongOptionBeforeTheAction) {
  // The option may stand before or after the interval, as long as the action has not begun. From
  // then on, or after --, the same text is an ordinary word and the setting stays false.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--retry-failed", "@day", "x"}, true},
      {{"/s", "@day", "--retry-failed", "x"}, true},
      {{"@day", "x"}, false},
      {{"@day", "x", "--retry-failed"}, false},   // an action word
      {{"@day", "--", "--retry-failed"}, false},  // after "--" too
  };
  for (const auto& [args, retry] : cases) {
    Parser p;
    Parsed r = p.parse(args);
    EXPECT_FALSE(r.end);
    EXPECT_EQ(retry, r.settings.retry_failed) << args.back();
  }
  Parser q;
  // A shortened long option is not completed to the full one but refused.
  EXPECT_EQ(255, q.parse({"--retry", "@day"}).end.value_or(-1));
}

TEST(CommandLine, TraceEchoesArgumentsAfterTheOneThatSwitchesItOn) {
  Parser p;
  // The argument that switches the trace on is not echoed. The one that switches it off is,
  // because the echo comes before the argument is carried out, and /p after it is silent again. A
  // negated ' leaves the flag at 0, unlike p, r and s, which go to -1.
  Parsed r = p.parse({"/s", "/'", "@day", "#7", "/!'", "/p", "x", "y"});
  ASSERT_FALSE(r.end);
  EXPECT_EQ("Parameter: @day\nParameter: #7\nParameter: /!'\n", r.err);
  EXPECT_EQ(0, r.trace_flag);

  Parser q;
  Parsed on = q.parse({"/'", "@day", "x", "y"});
  // The echo covers the word that begins the action but not the words after it, so y is missing.
  EXPECT_EQ("Parameter: @day\nParameter: x\n", on.err);
  EXPECT_EQ(1, on.trace_flag);

  // The end of the options and the path that begins an action are echoed too.
  Parser ended;
  EXPECT_EQ("Parameter: --\nParameter: /s\n", ended.parse({"/'", "--", "/s", "y"}).err);
  Parser path;
  EXPECT_EQ("Parameter: /tmp/x\n", path.parse({"/'", "/tmp/x", "y"}).err);
}

// Expected mode, JSON flag, count of run times and action text for one argument list. The rows
// without --next=N expect the default count of 5.
struct LongOptionCase {
  std::vector<std::string> args;
  Mode mode;
  bool json;
  std::int32_t next_count;
  std::string action_text;
};

TEST(CommandLine, LongOptionsChooseWhatTheCallDoes) {
  // Order is free: --json may come before the --list it needs. When --next is repeated the last
  // count wins, so 1000 and then 1 gives 1. In --s-p the letters s and p are both known, so it is
  // read as option letters.
  const LongOptionCase cases[] = {
      {{"--list"}, Mode::kList, false, 5, ""},
      {{"--list", "--json"}, Mode::kList, true, 5, ""},
      {{"--json", "/ia.qvn", "--list", "/ib.qvn"}, Mode::kList, true, 5, ""},
      {{"--next", "@day", "x"}, Mode::kNext, false, 5, "x "},
      {{"/s", "--next=12", "@day"}, Mode::kNext, false, 12, ""},
      {{"--next=1000", "--next=1"}, Mode::kNext, false, 1, ""},
      // Once the action has begun, or after "--", a long option is the action's word.
      {{"@day", "echo", "--list"}, Mode::kRun, false, 5, "echo --list "},
      {{"--", "--next"}, Mode::kRun, false, 5, "--next "},
      // A word that is no long option is read as option letters, as it always was.
      {{"--s-p"}, Mode::kRun, false, 5, ""},
      {{"-s-p"}, Mode::kRun, false, 5, ""},
  };
  for (const LongOptionCase& c : cases) {
    Parser p;
    Parsed r = p.parse(c.args);
    const std::string name = c.args[0] + " " + c.args.back();
    ASSERT_FALSE(r.end) << name << ": " << r.err;
    EXPECT_EQ(c.mode, r.settings.mode) << name;
    EXPECT_EQ(c.json, r.settings.json) << name;
    EXPECT_EQ(c.next_count, r.settings.next_count) << name;
    EXPECT_EQ(c.action_text, r.action_text) << name;
  }
  Parser p;
  Parsed r = p.parse({"--json", "/ia.qvn", "--list", "/ib.qvn"});
  // With two /i options the list keeps both names in the order given, while control_file_name
  // holds the last one.
  ASSERT_EQ(2u, r.settings.named_files.size());
  EXPECT_STREQ("a.qvn", r.settings.named_files[0]);
  EXPECT_STREQ("b.qvn", r.settings.named_files[1]);
  EXPECT_STREQ("b.qvn", r.settings.control_file_name);
  // This parse replaces the texts that r points to, so it must stay below the checks on r.
  EXPECT_EQ(1, p.parse({"--s-p"}).settings.silent_flag);
  EXPECT_EQ(1, p.parse({"--r"}).settings.reset_flag);
}

TEST(CommandLine, LongOptionsThatCannotGoTogetherEndWith255) {
  // The count must be 1 to 1000, so an empty number, a sign or a trailing letter is refused. When
  // --list and --next meet, the later one is named. --json alone, or with --next, is refused under
  // its own name. --list refuses an interval, a start time or an action and names that argument.
  const ErrorCase cases[] = {
      {{"--next=0"}, "Error in --next=0: --next takes a number of run times from 1 to 1000\n"},
      {{"--next="}, "Error in --next=: --next takes a number of run times from 1 to 1000\n"},
      {{"--next=1001"},
       "Error in --next=1001: --next takes a number of run times from 1 to 1000\n"},
      {{"--next=99999999999"},
       "Error in --next=99999999999: --next takes a number of run times from 1 to 1000\n"},
      // Past 32 bits, 19 digits, and past 64 bits, where a value that wrapped would be 1.
      {{"--next=4294967297"},
       "Error in --next=4294967297: --next takes a number of run times from 1 to 1000\n"},
      {{"--next=9223372036854775807"},
       "Error in --next=9223372036854775807: --next takes a number of run times from 1 to "
       "1000\n"},
      {{"--next=18446744073709551617"},
       "Error in --next=18446744073709551617: --next takes a number of run times from 1 to "
       "1000\n"},
      {{"--next=5x"}, "Error in --next=5x: --next takes a number of run times from 1 to 1000\n"},
      {{"--next=-5"}, "Error in --next=-5: --next takes a number of run times from 1 to 1000\n"},
      {{"--list", "--next"}, "Error in --next: --list and --next cannot be used together\n"},
      {{"--next=3", "--list"}, "Error in --list: --list and --next cannot be used together\n"},
      {{"--json"}, "Error in --json: only --list prints JSON\n"},
      {{"--json", "--next", "@day"}, "Error in --json: only --list prints JSON\n"},
      {{"--list", "@day"},
       "Error in @day: --list shows every job; it takes no interval, first time or action\n"},
      {{"--list", "#9:00"},
       "Error in #9:00: --list shows every job; it takes no interval, first time or action\n"},
      {{"--list", "backup"},
       "Error in backup: --list shows every job; it takes no interval, first time or action\n"},
  };
  expect_refused(cases);
}

TEST(CommandLine, AnUnknownLongOptionIsNamedWhileOptionLettersKeepTheirTexts) {
  // Long options must match in full and in case, so --lists and --Version are unknown, although
  // option letters may be in either case. --test reports t because t lacks its seconds, and that
  // refusal comes before the unknown e is reached. With a digit, a hyphen or ! after the two
  // hyphens the word is read as option letters.
  const ErrorCase cases[] = {
      // "--" and a letter: a long option, named when it is unknown.
      {{"--lsit"}, "Error: Unknown option --lsit; quorvin --help lists the options\n"},
      {{"--verbose", "@day"},
       "Error: Unknown option --verbose; quorvin --help lists the options\n"},
      {{"--lists"}, "Error: Unknown option --lists; quorvin --help lists the options\n"},
      {{"--Version"}, "Error: Unknown option --Version; quorvin --help lists the options\n"},
      {{"--nexts"}, "Error: Unknown option --nexts; quorvin --help lists the options\n"},
      {{"--list=3"}, "Error: Unknown option --list=3; quorvin --help lists the options\n"},
      {{"--retry"}, "Error: Unknown option --retry; quorvin --help lists the options\n"},
      {{"--a\nb"}, "Error: Unknown option --a\\nb; quorvin --help lists the options\n"},
      // Words whose letters are read as they always were, up to a refusal of their own.
      {{"--test"}, "Error in option t - should define time in seconds\n"},
      // Everything else is option letters, with the texts scripts know.
      {{"/x"}, "Illegal option x\n"},
      {{"-x"}, "Illegal option x\n"},
      {{"-v"}, "Illegal option v\n"},
      {{"-verbose"}, "Illegal option v\n"},
      {{"/lsit"}, "Illegal option l\n"},
      {{"--1"}, "Illegal option 1\n"},
      {{"---x"}, "Illegal option x\n"},
      {{"--!x"}, "Illegal option x\n"},
  };
  expect_refused(cases);
}

TEST(CommandLine, VersionAndHelpGoToStandardOutputAndEndWithZero) {
  Parser version;
  // /X would end with 255 if it were read, so status 0 shows that --version ends the parse on the
  // spot.
  Parsed v = version.parse({"/s", "--version", "@day", "/X"});
  EXPECT_EQ(0, v.end.value_or(-1));
  EXPECT_EQ("quorvin 1.1\n", v.out);
  EXPECT_EQ("", v.err);

  Parser help;
  // The long form prints to standard output, while the letters h and ? print their own text to
  // standard error.
  Parsed h = help.parse({"@day", "--help", "/X"});
  EXPECT_EQ(0, h.end.value_or(-1));
  EXPECT_EQ("", h.err);
  EXPECT_EQ(0u, h.out.find("quorvin 1.1: runs a command at most once per interval\n")) << h.out;
  // What this system does differently comes from the platform.
  for (const char* fact : {"such as <first time>\n", "run by <processor> once",
                           "Control files: <control files>\n", "The whole story: <manual>\n"}) {
    EXPECT_NE(std::string::npos, h.out.find(fact)) << fact;
  }
  for (const char* told :
       {"  p             ask", "  tseconds", "  '             trace", "  ! or ~", "  --    ",
        "  --next[=N]", "  --list", "  --json", "  --retry-failed\n", "  --version",
        "Exit status: 0 ", "; 255 an action that\ncannot be started, and any other error"}) {
    EXPECT_NE(std::string::npos, h.out.find(told)) << told;
  }
  // The letters keep their own usage text.
  Parser letters;
  EXPECT_EQ(0u, letters.parse({"-h"}).err.find("\nQuorvin v1.1 format is:\n\n"));
}

TEST(Usage, IsTheWholeHelpScreenOnStandardError) {
  // Compared as a whole, so any change of wording, spelling, spacing or line ends in the usage
  // text fails here and has to be made in both places.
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
  // Goes through run_with rather than the parser alone, which checks the program's own exit
  // status. The s before the ? does not silence the help.
  EXPECT_EQ(0, run_with(os, {"/s", "/?"}));
  EXPECT_EQ(expected, os.err);
  EXPECT_EQ("", os.out);
  // Asking for help must end the run before any control file is created.
  EXPECT_TRUE(os.files.empty());
}

}  // namespace
}  // namespace quorvin
