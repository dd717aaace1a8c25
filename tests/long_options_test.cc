// The long options through the built binary, in a real home directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/binary.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// Everything under a directory: each path with its kind, its content and when it was
// last written, so that any file written, made or touched shows.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keyed by path, the map compares the same whatever order the iterator visits entries in. The
  // root itself is not an entry, so its own write time is not recorded.
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto written = entry.last_write_time().time_since_epoch().count();
    // The raw clock count makes a file rewritten with the same bytes differ. A directory's count
    // also moves when a name is added to or removed from it.
    std::string state = std::to_string(written);
    if (entry.is_regular_file()) state += " file " + read_whole(entry.path().string());
    if (entry.is_directory()) state += " directory";
    seen[entry.path().string()] = state;
  }
  return seen;
}

// GoogleTest builds a new fixture for each test, so every test starts with a home of its own,
// while the calls within one test share it and see what earlier calls left there.
class LongOptions : public ::testing::Test {
 protected:
  TempDir home_;
  // Built from home_, so it must stay declared after it: members are initialised in declaration
  // order. The tests append bare file names, hence the slash at the end.
  std::string state_ = home_.file(".local/state/quorvin/");

  BinaryResult run(std::vector<std::string> args) {
    BinaryCall call;
    call.args = std::move(args);
    // HOME puts the default state directory at state_. TZ makes local time UTC, so a control
    // file's 0:00 on 1/1/2024 is exactly epoch 1704067200 in the JSON.
    call.env = {"HOME=" + home_.path(), "TZ=UTC0"};
    call.directory = home_.path();
    return run_binary(call);
  }
};

TEST_F(LongOptions, EachAnswersOnStandardOutputWithItsStatus) {
  // Each text is only the beginning of what the stream must hold, which leaves out parts that
  // depend on the real clock, such as the times after "Next run times:". An empty text means that
  // the stream must stay empty.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_begins, err_begins;
  } cases[] = {
      {{"--version"}, 0, "quorvin 1.1\n", ""},
      {{"/s", "--version", "@day", "/X"}, 0, "quorvin 1.1\n", ""},
      {{"--help"}, 0, "quorvin 1.1: runs a command at most once per interval\n", ""},
      {{"@day", "--help"}, 0, "quorvin 1.1: runs a command at most once per interval\n", ""},
      {{"/?"}, 0, "", "\nQuorvin v1.1 format is:\n\n"},
      {{"--next", "@day", "true"}, 0, "Control file " + state_ + "day.qvn (none yet)\n", ""},
      {{"--next=2", "/r", "@week"},
       0,
       "Control file " + state_ + "week.qvn (ignored: option r)\n",
       ""},
      {{"--next=1", "/ijob.qvn", "@min"},
       0,
       "Control file job.qvn (none yet)\nDue now: a run now would run the action\n"
       "Next run times:\n  ",
       ""},
      {{"--list"}, 0, "No control files in " + state_ + "\n", ""},
      {{"--list", "/inamed.qvn"},
       0,
       "NEXT RUN  LEFT     LAST RUN  RESULT  HOST  INTERVAL  ACTION  FILE\n"
       "-         missing  -         -       -     -         -       named.qvn "
       "(no such file)\n",
       ""},
      {{"--list", "--json"}, 0, "", ""},
      {{"--next=0", "@day"}, 255, "", "Error in --next=0: --next takes a number"},
      {{"--list", "@day"}, 255, "", "Error in @day: --list shows every job"},
      {{"--next", "@mo"}, 1, "", "Error in @mo: Time interval parameter"},
      {{"--lsit"}, 255, "", "Error: Unknown option --lsit; quorvin --help lists the options\n"},
      {{"-v"}, 255, "", "Illegal option v\n"},
  };
  for (const auto& c : cases) {
    const BinaryResult r = run(c.args);
    EXPECT_EQ(c.status, r.status) << c.args[0] << " " << r.err;
    // A find result of 0 means the output starts with the text; a match further on gives another
    // position and fails.
    EXPECT_EQ(0u, r.out.find(c.out_begins)) << c.args[0] << ":\n" << r.out;
    EXPECT_EQ(0u, r.err.find(c.err_begins)) << c.args[0] << ":\n" << r.err;
    // Searching for an empty string succeeds at 0 in any output, so the check above proves nothing
    // for these rows and emptiness needs its own.
    if (c.out_begins.empty()) {
      EXPECT_EQ("", r.out) << c.args[0];
    }
    if (c.err_begins.empty()) {
      EXPECT_EQ("", r.err) << c.args[0];
    }
  }
  // These passages come after the opening line that the table checks, so they may stand anywhere
  // in the help text.
  const BinaryResult help = run({"--help"});
  EXPECT_NE(std::string::npos, help.out.find("run by /bin/sh -c once"));
  EXPECT_NE(std::string::npos, help.out.find("\nControl files: $XDG_STATE_HOME/quorvin/ (by "
                                             "default ~/.local/state/quorvin/)\n"));
  EXPECT_NE(std::string::npos, help.out.find("\nThe whole story: man quorvin\n"));
}

TEST_F(LongOptions, ReadOnlyCallsMakeNoStateDirectoryAndNoLock) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--list"},
                                             {"--list", "--json", "/inamed.qvn"},
                                             {"--next", "@day", "true"},
                                             {"--next=3", "/ijob.qvn", "@min", "true"}}) {
    const BinaryResult r = run(args);
    EXPECT_EQ(0, r.status) << args[0] << " " << r.err;
    // The home is checked after each call, not once at the end, so the first failure names the
    // arguments that left something behind.
    EXPECT_EQ(std::vector<std::string>{}, home_.names()) << args.back();
  }
}

TEST_F(LongOptions, ReadOnlyCallsWriteNothingWhereJobsExist) {
  // Real runs supply the records: day.qvn in the state directory and job.qvn, a relative name, in
  // the working directory, which is the home. Both places lie under the snapshot's root.
  ASSERT_EQ(0, run({"/s", "@day", "true"}).status);
  ASSERT_EQ(0, run({"/s", "/ijob.qvn", "@min", "true"}).status);
  write_whole(state_ + "old.qvn", "@week\n$true \n#0:00;1/1/2024\n");
  const auto before = snapshot(home_.path());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--list"},
                                             {"--list", "--json", "/ijob.qvn"},
                                             {"--next", "@day", "true"},
                                             {"--next", "/ijob.qvn", "@min", "true"},
                                             {"--next=9", "'", "@week", "true"}}) {
    const BinaryResult r = run(args);
    // Both 0 and 1 are accepted because --next answers 0 for a job that is due and 1 for one that
    // is not, and with @min that depends on the moment of the call. An error's 255 fails.
    EXPECT_LE(r.status, 1) << args[0] << " " << r.err;
  }
  EXPECT_EQ(before, snapshot(home_.path()));
}

TEST_F(LongOptions, ListTellsEveryKindOfFileApart) {
  // A real run records a time still ahead and a result, which gives the waiting entry and its "ok"
  // below.
  ASSERT_EQ(0, run({"/s", "@week", "echo future"}).status);
  ASSERT_EQ(0, run({"/s", "@day", "true"}).status);
  write_whole(state_ + "day.qvn", "@day\n$true \n#0:00;1/1/2024\n");  // due since then
  write_whole(state_ + "month.qvn", "@week\n$x \n#0:00;1/1/2030\n");  // @week's, in month's
  write_whole(state_ + "notes.txt", "not ours\n");
  // The name fits a control file but the entry is a directory, so it must be listed as unreadable,
  // not skipped or fatal.
  fs::create_directory(state_ + "box.qvn");
  // The status stays 0 although some entries are unreadable or in conflict. The lines are matched
  // by position, so their order by file name is checked too: box, day, month, notes, week.
  const BinaryResult r = run({"--list", "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  // Each line begins so; % stands for the state directory.
  const char* expected[] = {
      "{\"file\":\"%box.qvn\",\"state\":\"unreadable\",\"problem\":\"not a regular file\"",
      "{\"file\":\"%day.qvn\",\"state\":\"due\",\"problem\":null,"
      "\"next_run\":\"2024-01-01T00:00:00+00:00\",\"next_run_epoch\":1704067200,",
      "{\"file\":\"%month.qvn\",\"state\":\"conflict\",\"problem\":\"a run of @week uses "
      "%week.qvn\"",
      "{\"file\":\"%notes.txt\",\"state\":\"not a control file\"",
      "{\"file\":\"%week.qvn\",\"state\":\"waiting\",\"problem\":null,",
  };
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  // An assertion that stops the test, because the loop and lines[4] below index by position.
  ASSERT_EQ(std::size(expected), lines.size()) << r.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string begins = expected[i];
    // Repeats until no % is left, since a line can name two files: the month.qvn one also names
    // week.qvn.
    for (size_t at; (at = begins.find('%')) != std::string::npos;) begins.replace(at, 1, state_);
    EXPECT_EQ(0u, lines[i].find(begins)) << lines[i];
    // Only the start of each line was compared; the closing brace shows that the object also ends
    // on that line.
    EXPECT_EQ('}', lines[i].back()) << lines[i];
  }
  // The last line is week.qvn's. The action keeps a space after its last word, as in the "$true "
  // lines of the control files.
  EXPECT_NE(std::string::npos,
            lines[4].find("\"action\":\"echo future \",\"last_result\":\"ok\","));

  const BinaryResult table = run({"--list"});
  EXPECT_EQ(0, table.status);
  // The gaps between headings are wider here than for the single missing file in the first test,
  // because the columns grow with their cells.
  EXPECT_EQ(0u, table.out.find("NEXT RUN              LEFT                LAST RUN   "));
  EXPECT_NE(std::string::npos, table.out.find("  due  ")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find(state_ + "box.qvn (not a regular file)\n"));
}

TEST_F(LongOptions, NextAgreesWithARealRunThatIsNotDue) {
  // This run leaves a record with a time ahead, so the preview and the real run below both find
  // the job not due and answer 1.
  ASSERT_EQ(0, run({"/s", "@2hours", "true"}).status);
  const BinaryResult next = run({"--next=1", "@2hours", "true"});
  EXPECT_EQ(1, next.status);
  const size_t at = next.out.find("Next run times:\n  ");
  ASSERT_NE(std::string::npos, at) << next.out;
  // 18 is the length of "Next run times:\n  ": 15 characters, the newline and two spaces. The time
  // runs from there to the end of its line.
  const std::string first = next.out.substr(at + 18, next.out.find('\n', at + 18) - at - 18);
  const BinaryResult real = run({"@2hours", "true"});
  EXPECT_EQ(1, real.status);
  // The time is compared as text, so the preview and the refusal must also word it alike.
  EXPECT_NE(std::string::npos,
            real.out.find("No run this time - next run time is on or after " + first + "\n"))
      << real.out << "\n"
      << first;
}

}  // namespace
}  // namespace quorvin
