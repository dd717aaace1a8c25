// The built binary, with the real clock, a real /bin/sh and a real directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/run_result.h"
#include "tests/binary.h"
#include "tests/fake_platform.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  TempDir home_;
  BinaryResult run(std::vector<std::string> args, bool merge = false) {
    BinaryCall call;
    call.args = std::move(args);
    call.env = {"HOME=" + home_.path(), "TZ=UTC0"};
    call.directory = home_.path();
    call.merge_streams = merge;
    return run_binary(call);
  }
  std::string control(const std::string& name) {
    return read_whole(home_.file(".local/state/quorvin/" + name));
  }
};

TEST_F(EndToEnd, TheListTellsHowTheLastRunEnded) {
  struct Case {
    const char* action;
    const char* result;  // as the list shows it
  };
  const Case cases[] = {
      {"true", "ok"},
      {"exit 3", "status 3"},
      {"no-such-command-anywhere", "status 127"},
      {"kill -INT $$", "signal INT"},
      // The run itself killed during its action: the record says started, and nobody
      // runs it any more.
      {"kill -9 $PPID", "no result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string name = home_.file("job.qvn");
    std::filesystem::remove(name);
    run({"/s", "/i" + name, "@day", c.action});
    const BinaryResult list = run({"--list", "/i" + name});
    EXPECT_EQ(0, list.status);
    const std::string row = list.out.substr(list.out.find('\n') + 1);
    EXPECT_NE(std::string::npos, row.find("  " + std::string(c.result) + "  ")) << list.out;
  }
  // The shell's word for a command it could not find is not the only one.
  const BinaryResult missing = run({"/s", "/i" + home_.file("m.qvn"), "@day", "no-such-command"});
  EXPECT_EQ(0, missing.status);
  EXPECT_TRUE(missing.err.ends_with(
      "Warning: The action ended with status 127, which usually means the command was not "
      "found\n"))
      << missing.err;
}

TEST_F(EndToEnd, TheFirstActionWordIsTheCommandWhateverTheShellWouldMakeOfIt) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"A=b", "env"}, {"for", "x"}}) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> args = {"/s", "/r", "/i" + home_.file("q.qvn"), "@day"};
    args.insert(args.end(), words.begin(), words.end());
    const BinaryResult r = run(args);
    // No command of that name: not env with A set, not a loop the shell cannot read.
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.out.find("A=b")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("status 127, which usually means")) << r.err;
  }
}

TEST_F(EndToEnd, RetryFailedKeepsAFailedOrKilledActionDue) {
  struct Case {
    const char* action;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"true", 0, ""},
      {"exit 3", 255, "Action failed with status 3; it stays due\n"},
      {"kill -9 $$", 255, "Action failed with status 137; it stays due\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string log = home_.file("log");
    std::filesystem::remove(log);
    const std::string action = std::string("echo ran >> ") + log + "; " + c.action;
    const std::string name = home_.file("job.qvn");
    std::filesystem::remove(name);
    const std::vector<std::string> args = {"/s", "--retry-failed", "/i" + name, "@day", action};
    BinaryResult first = run(args);
    EXPECT_EQ(c.status, first.status);
    EXPECT_EQ(c.err, first.err);
    // A failure leaves the job as it found it (here: no record), so the next call runs it.
    EXPECT_EQ(c.status == 0, std::filesystem::exists(name));
    EXPECT_EQ(c.status == 0 ? 1 : c.status, run(args).status);
    EXPECT_EQ(c.status == 0 ? "ran\n" : "ran\nran\n", read_whole(log));
    // Without the option a failed action uses up its interval, as before.
    std::filesystem::remove(name);
    BinaryResult plain = run({"/s", "/i" + name, "@day", action});
    EXPECT_EQ(0, plain.status);
    EXPECT_EQ(1, run({"/s", "/i" + name, "@day", action}).status);
  }
}

TEST_F(EndToEnd, FirstRunRunsTheActionAndTheSecondIsNotDue) {
  BinaryResult first = run({"@day", "echo", "hello", "from", "the", "action"}, true);
  EXPECT_EQ(0, first.status);
  // The system's own lines come first, then the action's output.
  const std::string dir = home_.file(".local/state/quorvin/");
  EXPECT_EQ(0u, first.out.find("Quorvin v1.1: It is now "));
  EXPECT_NE(std::string::npos, first.out.find("Control file " + dir +
                                              "day.qvn will be created after the first run\n"));
  EXPECT_TRUE(
      first.out.ends_with("Running command: echo hello from the action \nhello from the action\n"))
      << first.out;

  const std::string content = control("day.qvn");
  const std::string lines = control_lines(content);
  EXPECT_EQ(0u, lines.find("@day\n$echo hello from the action \n#0:00;"));
  EXPECT_EQ(3, std::count(lines.begin(), lines.end(), '\n'));
  // Then how the action ended.
  const std::optional<RunResult> result = read_result(content);
  ASSERT_TRUE(result) << content;
  EXPECT_TRUE(result->ended);
  EXPECT_EQ(0, result->status);
  EXPECT_EQ(content, lines + result_line(*result));

  BinaryResult second = run({"@day", "echo", "hello", "from", "the", "action"});
  EXPECT_EQ(1, second.status);
  EXPECT_NE(std::string::npos,
            second.out.find("No run this time - next run time is on or after 0:00 on "));
  EXPECT_EQ("", second.err);
  EXPECT_EQ(content, control("day.qvn"));
}

TEST_F(EndToEnd, AFailingActionStillCountsAsRun) {
  BinaryResult r = run({"/s", "@min", "exit 3"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0, run({"/s", "/r", "@min", "no-such-command-here", "2>/dev/null"}).status);
}

TEST_F(EndToEnd, AConflictEndsWith255) {
  ASSERT_EQ(0, run({"/s", "@week", "true"}).status);
  BinaryResult r = run({"/s", "@week", "false"});
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.err.find("does not match the control file entry: true \n"));
  EXPECT_EQ("", r.out);
}

TEST_F(EndToEnd, UsageAndErrorsGoToStandardError) {
  BinaryResult help = run({"/?"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.out);
  EXPECT_EQ(0u, help.err.find("\nQuorvin v1.1 format is:\n"));
  BinaryResult bad = run({"/x"});
  EXPECT_EQ(255, bad.status);
  EXPECT_EQ("Illegal option x\n", bad.err);
  EXPECT_EQ(1, run({"@mo"}).status);
}

TEST_F(EndToEnd, AScriptNamedByItsAbsolutePathRuns) {
  const std::string script = home_.file("backup.sh");
  write_whole(script, "#!/bin/sh\necho \"backup of $1\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  BinaryResult r = run({"/s", "@day", script, "/s"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("backup of /s\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1, run({"/s", "@day", script, "/s"}).status);
  // After "--" even an option is the action's first word.
  BinaryResult ended = run({"/s", "@week", "--", "/!s 2>/dev/null; echo ran"});
  EXPECT_EQ(0, ended.status);
  EXPECT_EQ("ran\n", ended.out);
}

// The text in single quotes for /bin/sh.
std::string sh_literal(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST_F(EndToEnd, TheActionGetsTheWordsTheCallerTyped) {
  // The program is in a directory with a blank; a file for each glob to match.
  std::filesystem::create_directory(home_.file("with blank"));
  const std::string program = home_.file("with blank/print_args");
  std::filesystem::copy_file(PRINT_ARGS, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  for (const char* name : {"a", "b", "x.txt"}) write_whole(home_.file(name), "");
  struct Case {
    std::string typed;  // after the program, as the caller's shell reads it
    std::string words;  // what the program must get, one per line
  };
  const Case cases[] = {
      {"'x y' plain", "x y\nplain\n"},
      {"'a|b' 'a&b' 'x>y' '<in' 'a;b' '(c)'", "a|b\na&b\nx>y\n<in\na;b\n(c)\n"},
      {"'$HOME' \"$HOME\"", "$HOME\n" + home_.path() + "\n"},
      {"'%USERPROFILE%' \"%USERPROFILE%\"", "%USERPROFILE%\n%USERPROFILE%\n"},
      {"a '' b", "a\n\nb\n"},
      {"'#' '#x' a#b", "#\n#x\na#b\n"},
      {"'*' '*.txt' '[ab]' '?'", "*\n*.txt\n[ab]\n?\n"},
      {"\"it's\" 'say \"hi\"' 'back\\slash' '\\'", "it's\nsay \"hi\"\nback\\slash\n\\\n"},
      {"'~' '~/x' '{a,b}' '!' '$(id)' '`id`'", "~\n~/x\n{a,b}\n!\n$(id)\n`id`\n"},
      {"'tab\there' '  lead' 'two  blanks'", "tab\there\n  lead\ntwo  blanks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string typed = sh_literal(program) + " " + c.typed;
    BinaryCall direct;
    direct.binary = "/bin/sh";
    direct.args = {"-c", typed};
    direct.env = {"HOME=" + home_.path()};
    direct.directory = home_.path();
    EXPECT_EQ(c.words, run_binary(direct).out);
    BinaryCall via = direct;
    via.args = {
        "-c", sh_literal(binary_path()) + " /s /r /i" + home_.file("typed.qvn") + " @day " + typed};
    BinaryResult r = run_binary(via);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.words, r.out);
  }
  EXPECT_EQ(0u,
            read_whole(home_.file("typed.qvn"))
                .find("@day\n$" + sh_literal(program) + " 'tab\there' '  lead' 'two  blanks' \n"));

  // One word is a command line, pipe and all.
  BinaryResult pipe = run({"/s", "@day", sh_literal(program) + " a b | tr ab AB"});
  EXPECT_EQ(0, pipe.status);
  EXPECT_EQ("A\nB\n", pipe.out);
}

TEST_F(EndToEnd, ARecordOfPlainWordsIsReadAsBefore) {
  // As every earlier version wrote it: the words joined with one blank each.
  write_whole(home_.file("plain.qvn"),
              "@day\n$echo do.bat /usr/bin/x --flag=1 c: a,b 100% \n"
              "#0:00;1/1/2100\n");
  BinaryResult r = run({"/i" + home_.file("plain.qvn"), "@day", "echo", "do.bat", "/usr/bin/x",
                        "--flag=1", "c:", "a,b", "100%"});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("No run this time - next run time is on or after 0:00 "
                                          "on Fri 1 Jan 2100\n"));
}

TEST_F(EndToEnd, RunsStartedTogetherRunTheActionOnce) {
  for (int count : {2, 20}) {
    TempDir dir;
    BinaryCall call;
    call.args = {"/s", "@day", "echo ran >> " + dir.file("log")};
    call.env = {"HOME=" + dir.path()};
    const std::vector<int> statuses = run_binary_at_once(call, count);
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 0)) << count;
    EXPECT_EQ(count - 1, std::count(statuses.begin(), statuses.end(), 1)) << count;
    EXPECT_EQ("ran\n", read_whole(dir.file("log"))) << count;
  }
}

// The binary at a chosen moment, in a chosen zone.
BinaryResult run_at(const TempDir& home, std::int64_t now, const std::string& zone,
                    std::vector<std::string> args) {
  BinaryCall call;
  call.args = std::move(args);
  call.env = {"HOME=" + home.path(), "TZ=" + zone, "LD_PRELOAD=" QUORVIN_FIXED_CLOCK,
              "QUORVIN_TEST_NOW=" + std::to_string(now)};
  call.directory = home.path();
  call.timeout_seconds = 10;
  return run_binary(call);
}

// Each record a run writes reaches the disk before its rename, and the rename before the
// run goes on: the new file is synced, then its directory. A call that is not due syncs
// nothing.
TEST(EndToEndSync, EachRecordIsSyncedThenItsDirectory) {
  TempDir dir;
  const std::string log = dir.file("syncs");
  BinaryCall call;
  call.args = {"/s", "/i" + dir.file("day.qvn"), "@day", "true"};
  call.env = {"HOME=" + dir.path(), "TZ=UTC0", "LD_PRELOAD=" QUORVIN_SYNC_LOG,
              "QUORVIN_TEST_SYNC_LOG=" + log};
  ASSERT_EQ(0, run_binary(call).status);
  const std::string place = std::filesystem::canonical(dir.path()).string();
  const std::string pair = "fsync " + place + "/day.qvn.new\nfsync " + place + "\n";
  // The record of the run's start, then the one with how its action ended.
  EXPECT_EQ(pair + pair, read_whole(log));

  ASSERT_EQ(1, run_binary(call).status);
  EXPECT_EQ(pair + pair, read_whole(log));
}

// On a file system that keeps no modes of its own (FAT, exFAT), a new record cannot be
// given the mode of the one it replaces: it keeps the one the file system gives it, and
// the run goes on, the first time and each time after.
TEST(EndToEndModes, AFileSystemThatRefusesModesStillTakesTheRecord) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  BinaryCall call;
  call.args = {"/s", "/i" + name, "@day", "echo ran >> " + dir.file("log")};
  // 9:46 on 3 July 2024.
  call.env = {"HOME=" + dir.path(), "TZ=UTC0",
              "LD_PRELOAD=" QUORVIN_FIXED_CLOCK ":" QUORVIN_NO_MODES,
              "QUORVIN_TEST_NOW=1720000000"};
  const BinaryResult first = run_binary(call);
  EXPECT_EQ(0, first.status) << first.err;
  // The action's shell inherits the preloads; where it is built for another word size (a
  // 32-bit quorvin under a 64-bit /bin/sh) its loader says it skips them. Nothing else.
  std::string err = first.err;
  for (std::size_t at = err.find("ERROR: ld.so: "); at != std::string::npos;
       at = err.find("ERROR: ld.so: ", at)) {
    err.erase(at, err.find('\n', at) + 1 - at);
  }
  EXPECT_EQ("", err);
  EXPECT_EQ("@day\n$echo ran >> " + dir.file("log") + " \n#0:00;4/7/2024\n",
            control_lines(read_whole(name)));
  call.args.insert(call.args.begin(), "/r");
  const BinaryResult again = run_binary(call);
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ("ran\nran\n", read_whole(dir.file("log")));
  EXPECT_FALSE(std::filesystem::exists(name + ".new"));
}

TEST(EndToEndZone, TwoCallsInTheRepeatedHourOfNewYorkRunOnce) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    GTEST_SKIP() << "no zone files";
  }
  TempDir home;
  // 1:30:20 and 1:30:50 in the second pass of the hour on 3 November 2024.
  const BinaryResult first =
      run_at(home, 1730615420, "America/New_York", {"/s", "/iny.qvn", "@min", "echo", "RAN"});
  const BinaryResult second =
      run_at(home, 1730615450, "America/New_York", {"/s", "/iny.qvn", "@min", "echo", "RAN"});
  EXPECT_EQ(0, first.status);
  EXPECT_EQ("RAN\n", first.out);
  EXPECT_EQ(1, second.status);
  EXPECT_EQ("", second.out);
  EXPECT_EQ("@min\n$echo RAN \n#1:31;3/11/2024 -0500\n",
            control_lines(read_whole(home.file("ny.qvn"))));
}

TEST(EndToEndZone, AZoneThatIsNoFileIsUtcAtOnce) {
  TempDir home;
  const std::string fifo = home.file("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::filesystem::create_directory(home.file("directory"));
  for (const std::string& zone :
       {":" + fifo, fifo, std::string("/dev/zero"), home.file("directory"), std::string(":")}) {
    SCOPED_TRACE(zone);
    // 6:30:20 UTC on 3 November 2024.
    const BinaryResult r = run_at(home, 1730615420, zone, {"/r", "/itz.qvn", "@day", "true"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("Quorvin v1.1: It is now 6:30 on Sun 3 Nov 2024\n")) << r.out;
  }
}

}  // namespace
}  // namespace quorvin
