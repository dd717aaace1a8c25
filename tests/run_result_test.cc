// The line after the "#" line that tells the last run's result: its form, what a run
// writes there and when, and what a hostile line changes (nothing).
#include "control/run_result.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "control/control_file.h"
#include "tests/fake_etcd.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

constexpr const char* kDay = "/state/day.qvn";
// What a @day run of do.bat on 2 July 2024 stores: the interval, the action with a space after its
// last word, and the start of the next day. The tests put a result line after these three to make
// a whole record.
constexpr const char* kLines = "@day\n$do.bat \n#0:00;3/7/2024\n";

// Each result becomes a line, is read back from a whole record and becomes a line again. Comparing
// the two texts covers what the line carries without a check field by field.
TEST(ResultLine, WritesAndReadsBackEachWayARunEnds) {
  struct Case {
    const char* what;
    RunResult result;
    const char* line;
  };
  RunResult started;
  started.id = "web1:4242:1719923845:0123456789abcdef";
  started.host = "web1";
  started.pid = 4242;
  started.started = 1719923845;
  RunResult ok = started, failed = started, killed = started;
  end_result(ok, {0, "", ""}, 1520);
  end_result(failed, {127, "", ""}, 3);
  // With a signal named, the line carries signal=INT in place of a status; the 130 given here
  // appears nowhere in it.
  end_result(killed, {130, "INT", ""}, 60000);
  const Case cases[] = {
      {"started", started,
       "result id=web1:4242:1719923845:0123456789abcdef host=web1 pid=4242 started=1719923845\n"},
      {"ok", ok,
       "result id=web1:4242:1719923845:0123456789abcdef host=web1 pid=4242 started=1719923845 "
       "status=0 ms=1520\n"},
      {"status 127", failed,
       "result id=web1:4242:1719923845:0123456789abcdef host=web1 pid=4242 started=1719923845 "
       "status=127 ms=3\n"},
      {"signal INT", killed,
       "result id=web1:4242:1719923845:0123456789abcdef host=web1 pid=4242 started=1719923845 "
       "signal=INT ms=60000\n"},
  };
  FakePlatform os;
  os.host = "web1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.line, result_line(c.result));
    const std::optional<RunResult> read = read_result(std::string(kLines) + c.line);
    ASSERT_TRUE(read);
    EXPECT_EQ(c.line, result_line(*read));
    os.live_processes = {4242};
    // A result without an end is told by asking whether its process still lives. Here web1 is this
    // host and 4242 is alive, so "started" shows as running, while the three ended results show
    // their status or signal although the process is alive.
    EXPECT_EQ(std::string(c.what) == "started" ? "running" : c.what, result_summary(os, os, *read));
  }
  // Started and never ended: gone from this host, or on a host that cannot be asked.
  os.live_processes.clear();
  EXPECT_EQ("no result", result_summary(os, os, started));
  // The process number means something on its own host alone: 4242 on web2 would be another
  // process, so for a record of web1 the answer stays at started.
  os.host = "web2";
  EXPECT_EQ("started", result_summary(os, os, started));
}

TEST(ResultLine, ARunsOwnIdAndHostAreWordsOfBoundedLength) {
  FakePlatform os;
  os.host = std::string(200, 'h') + " \x1b[31m";
  os.pid = 99999999999LL;  // more than any system gives: kept in range
  const RunResult result = start_result(os, os, 253402300799LL + 10);
  const std::string line = result_line(result);
  EXPECT_EQ(kLongestHost, result.host.size());
  EXPECT_LE(line.size(), 255u) << line;
  EXPECT_TRUE(read_result(std::string(kLines) + line)) << line;
  RunResult ended = result;
  end_result(ended, {-1073741819, "RTMIN+3", ""}, INT64_MAX);
  const std::string ended_line = result_line(ended);
  EXPECT_LE(ended_line.size(), 255u) << ended_line;
  ASSERT_TRUE(read_result(std::string(kLines) + ended_line)) << ended_line;
  // A plus sign is not kept in the word but becomes an underscore, so the name read back is not
  // always the one the system gave.
  EXPECT_EQ("RTMIN_3", read_result(std::string(kLines) + ended_line)->signal);
  // Two runs of one process in one second still differ.
  EXPECT_NE(start_result(os, os, 1).id, start_result(os, os, 1).id);
}

// The lines below are near misses of a good line: a field left out, added or out of order, a
// number out of range or in another notation, a byte or space that does not belong. The reader
// takes the exact form or nothing.
TEST(ResultLine, AMalformedLineIsNoResultAndTheRecordStaysUsable) {
  const std::string good = "result id=a:1:2:3 host=a pid=1 started=2 status=0 ms=5";
  const std::string cases[] = {
      "",
      "result",
      "result ",
      good + " ",
      good + " extra=1",
      "result id=a:1:2:3 host=a pid=1",
      "result host=a id=a:1:2:3 pid=1 started=2",
      "result id=a:1:2:3 host=a pid=1 started=2 status=0",
      "result id=a:1:2:3 host=a pid=1 started=2 ms=5",
      "result id=a:1:2:3 host=a pid=1 started=2 status=0 signal=INT ms=5",
      "result id=a:1:2:3 host=a pid=-1 started=2",
      "result id=a:1:2:3 host=a pid=1 started=99999999999999999999",
      "result id=a:1:2:3 host=a pid=1 started=2 status=99999999999 ms=5",
      "result id=a:1:2:3 host=a pid=1 started=2 status=0 ms=-5",
      "result id=a:1:2:3 host=a pid=1 started=0x10",
      "result id=a:1:2:3 host=a pid=+1 started=2",
      "result id=a:1:2:3  host=a pid=1 started=2",
      "result id=a:1:2:3 host=a\x1b[2J pid=1 started=2",
      "result id=a:1:2:3 host=\xc3\xa9 pid=1 started=2",
      "result id=a\r:1 host=a pid=1 started=2",
      "result id=a:1:2:3 host=" + std::string(kLongestHost + 1, 'h') + " pid=1 started=2",
      "result id=" + std::string(250, 'a') + " host=a pid=1 started=2",
      "RESULT id=a:1:2:3 host=a pid=1 started=2",
      " " + good,
  };
  // Two answers are checked for each record: it has no result, yet it still counts as a control
  // record. A bad line can thus cost the last result but not the next run time, which stands in
  // the line before it.
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    const std::string record = std::string(kLines) + line + "\n";
    EXPECT_FALSE(read_result(record));
    EXPECT_TRUE(is_control_record(record));
  }
  EXPECT_TRUE(read_result(std::string(kLines) + good + "\n"));
  EXPECT_TRUE(read_result(std::string(kLines) + good));  // without a last line end
  EXPECT_TRUE(read_result("@day\r\n$do.bat \r\n#0:00;3/7/2024\r\n" + good + "\r\n"));
  // Only the line right after the "#" line counts.
  EXPECT_FALSE(read_result(std::string(kLines) + "\n" + good + "\n"));
  EXPECT_FALSE(read_result("@day\n" + good + "\n#0:00;3/7/2024\n"));
  EXPECT_FALSE(read_result("@day\n$do.bat \n"));
}

// The zone is held by the fixture, so it also applies to the platforms some tests build for
// themselves. Those need their own call to set_local_time, as SetUp sets the clock of os_ alone.
class ResultRunTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  FakePlatform os_;
  // In July this zone is two hours ahead of UTC, so 14:37:25 is 12:37:25 UTC, the 1719923845 that
  // the expected ids carry.
  void SetUp() override { os_.set_local_time(2024, 7, 2, 14, 37, 25); }
};

TEST_F(ResultRunTest, TheRecordSaysStartedBeforeTheActionAndHowItEndedAfter) {
  std::optional<RunResult> during;
  // The hook fires while the action runs, so it sees the record as another run would find it at
  // that moment. A line written only afterwards would leave no trace of a run that was cut off
  // during its action.
  os_.on_command = [this, &during] { during = read_result(os_.files[kDay]); };
  os_.command_ms = 1520;
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "do.bat"}));
  ASSERT_TRUE(during);
  EXPECT_FALSE(during->ended);
  EXPECT_EQ("testhost", during->host);
  EXPECT_EQ(4242, during->pid);
  EXPECT_EQ(1719923845, during->started);
  EXPECT_EQ(std::string(kLines) +
                "result id=testhost:4242:1719923845:0123456789abcdef host=testhost pid=4242 "
                "started=1719923845 status=0 ms=1520\n",
            os_.files[kDay]);
  EXPECT_EQ("", os_.err);

  // A reset starts a line of its own; a call that is not due leaves it alone.
  const std::string first = os_.files[kDay];
  EXPECT_EQ(1, run_with(os_, {"/s", "@day", "do.bat"}));
  EXPECT_EQ(first, os_.files[kDay]);
  os_.command_status = 3;
  // Without /r this call would not be due, as the record already names 3 July. The action's status
  // 3 goes into the result line, while the run itself still ends with 0.
  EXPECT_EQ(0, run_with(os_, {"/s", "/r", "@day", "do.bat"}));
  const std::optional<RunResult> second = read_result(os_.files[kDay]);
  ASSERT_TRUE(second);
  EXPECT_NE(read_result(first)->id, second->id);
  EXPECT_EQ(3, second->status);
}

TEST_F(ResultRunTest, TheSameInAnEtcdRecord) {
  FakeEtcd etcd;
  os_.transport = &etcd;
  std::optional<RunResult> during;
  os_.on_command = [&] { during = read_result(etcd.keys["day"].value); };
  os_.command_signal = "TERM";
  os_.command_status = 128 + 15;
  EXPECT_EQ(0, run_with(os_, {"/s", "/ietcd://a:1/day", "@day", "do.bat"}));
  ASSERT_TRUE(during);
  EXPECT_FALSE(during->ended);
  const std::optional<RunResult> after = read_result(etcd.keys["day"].value);
  ASSERT_TRUE(after);
  // The same id before and after shows that the line was completed and not replaced by that of a
  // new run.
  EXPECT_EQ(during->id, after->id);
  EXPECT_EQ("TERM", after->signal);
  // control_lines leaves out the result line, so the three lines can be compared alone; in a key
  // they are the same as in a file.
  EXPECT_EQ(kLines, control_lines(etcd.keys["day"].value));
}

TEST_F(ResultRunTest, ARecordChangedOrUnwritableDuringTheActionKeepsWhatItHoldsWithOneWarning) {
  const std::string others = "@day\n$do.bat \n#0:00;4/7/2024\n";
  const char* changed =
      "Warning: The result of this run is not recorded: /state/day.qvn was changed by another "
      "run during the action\n";
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> during;
    std::string warning;
    std::optional<std::string> after;  // the record left, when not the one the run wrote
  };
  // In the first two cases the record found after the action is not the one this run wrote, so it
  // stays as found, and a removed one is not created again. In the third the record is still this
  // run's own but cannot be rewritten. Each time the warning shows in spite of /s and the run ends
  // with 0.
  const Case cases[] = {
      {"another run stored its record", [&](FakePlatform& os) { os.files[kDay] = others; }, changed,
       others},
      {"the record was removed", [](FakePlatform& os) { os.files.erase(kDay); }, changed, ""},
      {"the disk is full",
       [](FakePlatform& os) {
         // Set from inside the action, so the record itself has already been stored and only the
         // writing of the result fails.
         os.fail_step = "write";
         os.fail_reason = "No space left on device";
       },
       "Warning: The result of this run is not recorded in /state/day.qvn: "
       "/state/day.qvn.new: No space left on device\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    std::string recorded;
    os.on_command = [&] {
      recorded = os.files[kDay];
      c.during(os);
    };
    EXPECT_EQ(0, run_with(os, {"/s", "@day", "do.bat"}));
    EXPECT_EQ(c.warning, os.err);
    // Counted first, because operator[] would add an empty entry for a removed file.
    const std::string left = os.files.count(kDay) != 0 ? os.files[kDay] : "";
    EXPECT_EQ(c.after ? *c.after : recorded, left);  // the started line stays where it can
  }
}

TEST_F(ResultRunTest, AHostileResultLineChangesNothing) {
  for (const std::string& line :
       {std::string("result id=x host=\x1b]0;owned\x07 pid=1 started=1\n"),
        std::string("result ") + std::string(4000, 'a') + "\n", std::string("\x01\x02\n")}) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    // The same line is tried behind two times: 4 July is ahead, so the run is not due, and 1 July
    // is past, so the action runs and its own result takes the line's place.
    os.files[kDay] = std::string("@day\n$do.bat \n#0:00;4/7/2024\n") + line;
    EXPECT_EQ(1, run_with(os, {"@day", "do.bat"}));
    EXPECT_EQ("", os.err);
    os.files[kDay] = std::string("@day\n$do.bat \n#0:00;1/7/2024\n") + line;
    EXPECT_EQ(0, run_with(os, {"@day", "do.bat"}));
    EXPECT_TRUE(read_result(os.files[kDay]));
    EXPECT_EQ("", os.err);
  }
}

TEST_F(ResultRunTest, AStatusOfTheShellItselfIsSaidAndStillCountsAsARun) {
  os_.command_status = 127;
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "~/bin/backup.sh"}));
  EXPECT_EQ(
      "Warning: The action ended with status 127, which usually means the command was not "
      "found\n",
      os_.err);
  EXPECT_EQ(127, read_result(os_.files[kDay])->status);
  // Asked to keep a failed job due, it does.
  os_.err.clear();
  // With the record just stored the next call would not be due. Once it is gone there is nothing
  // to go back to, so the failed action must leave no file at all.
  os_.files.erase(kDay);
  EXPECT_EQ(255, run_with(os_, {"/s", "--retry-failed", "@day", "~/bin/backup.sh"}));
  EXPECT_EQ(0u, os_.files.count(kDay));
  // The status an action gives of its own, or a signal's, is no word of the shell's.
  for (const auto& [status, signal] : {std::pair<int, const char*>{1, ""}, {128 + 15, "TERM"}}) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    os.command_status = status;
    os.command_signal = signal;
    EXPECT_EQ(0, run_with(os, {"/s", "@day", "x"}));
    EXPECT_EQ("", os.err);
  }
}

TEST_F(ResultRunTest, TheSystemLogHearsOfTheActionOnlyWhenItRuns) {
  os_.command_ms = 2005;
  // The log gets one line before the action and one after it, tied together by the run's id. The
  // escape character is spelt out and its word quoted, and 2005 ms show as 2.005 s.
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "do.bat", "\x1b[2J"}));
  ASSERT_EQ(2u, os_.log.size());
  EXPECT_EQ(
      "run testhost:4242:1719923845:0123456789abcdef of /state/day.qvn: starting do.bat "
      "'\\x1b[2J' ",
      os_.log[0]);
  EXPECT_EQ(
      "run testhost:4242:1719923845:0123456789abcdef: the action ended with status 0 "
      "after 2.005 s",
      os_.log[1]);
  // Not due, and due without an action: nothing.
  os_.log.clear();
  EXPECT_EQ(1, run_with(os_, {"/s", "@day", "do.bat", "\x1b[2J"}));
  // A first call with @hour is due and stores its record, but without an action there is nothing
  // to log and no result line to write.
  EXPECT_EQ(0, run_with(os_, {"/s", "@hour"}));
  EXPECT_TRUE(os_.log.empty());
  EXPECT_FALSE(read_result(os_.files["/state/hour.qvn"]));
  // An action that cannot start, or that a signal ends.
  os_.command_result = StartResult::kOther;
  // @min here and @2h below have files of their own that do not exist yet, so both calls are due
  // without a reset.
  EXPECT_EQ(255, run_with(os_, {"/s", "@min", "x"}));
  ASSERT_EQ(2u, os_.log.size());
  EXPECT_TRUE(os_.log[1].ends_with(": the action could not be started")) << os_.log[1];
  os_.log.clear();
  os_.command_result = StartResult::kRan;
  os_.command_signal = "KILL";
  EXPECT_EQ(0, run_with(os_, {"/s", "@2h", "y"}));
  ASSERT_EQ(2u, os_.log.size());
  EXPECT_TRUE(os_.log[1].ends_with(": the action ended by signal KILL after 2.005 s"))
      << os_.log[1];
}

// The three lines keep the form every reader of them knows, for every kind of interval.
TEST_F(ResultRunTest, TheThreeLinesAreAsEverForEveryKindOfInterval) {
  // Minutes are added to the current minute, while larger units count from the start of their own.
  // At 14:37:25, @15min gives 14:52 and not 14:45, @2h gives 16:00 and not 16:37, and @3days gives
  // 0:00 on 5 July. @week goes to the coming Sunday, 7 July.
  struct Case {
    const char* interval;
    const char* lines;
  };
  // Tuesday 2 July 2024, 14:37:25.
  const Case cases[] = {
      {"@min", "@min\n$x \n#14:38;2/7/2024\n"},    {"@15min", "@15min\n$x \n#14:52;2/7/2024\n"},
      {"@hour", "@hour\n$x \n#15:00;2/7/2024\n"},  {"@2h", "@2h\n$x \n#16:00;2/7/2024\n"},
      {"@day", "@day\n$x \n#0:00;3/7/2024\n"},     {"@3days", "@3days\n$x \n#0:00;5/7/2024\n"},
      {"@week", "@week\n$x \n#0:00;7/7/2024\n"},   {"@Friday", "@Friday\n$x \n#0:00;5/7/2024\n"},
      {"@month", "@month\n$x \n#0:00;1/8/2024\n"}, {"@year", "@year\n$x \n#0:00;1/1/2025\n"},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    EXPECT_EQ(0, run_with(os, {"/s", "/ijob.qvn", c.interval, "x"})) << c.interval;
    EXPECT_EQ(c.lines, control_lines(os.files["job.qvn"])) << c.interval;
    EXPECT_TRUE(read_result(os.files["job.qvn"])) << c.interval;
  }
}

}  // namespace
}  // namespace quorvin
