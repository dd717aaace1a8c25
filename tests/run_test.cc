/*
 * Drives whole runs through run_with on a fake platform and checks the exit status, the messages,
 * the commands and the stored record. A run first looks at the record without a lock; when it is
 * due, it locks, reads again, rewrites the record and unlocks, then starts the action, and locks
 * once more to add the result or put the old record back. It ends with 0 when it was due and went
 * well, 1 when it was not due and 255 on an error. Tests set the clock before a call and use hooks
 * to change things in the middle of one.
 */
#include "run/run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fake_platform.h"

namespace quorvin {
namespace {

constexpr const char* kDay = "/state/day.qvn";

// The zone is fixed so that local times give the same seconds on every machine: 0:00 on 2 July
// 2024 is 1719871200 here. It also holds for the platforms a test builds for itself, which then
// need their own set_local_time.
class RunTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  FakePlatform os_;

  // The month comes last and is July unless given: at(6, 9, 0, 8) is 9:00 on 6 August. The 25
  // seconds show that stored times and the banner drop them.
  void at(int day, int hour, int minute, int month = 7) {
    os_.set_local_time(2024, month, day, hour, minute, 25);
  }
  // What the run did, flushes left out.
  std::vector<std::string> steps() const {
    // Reads are left out as well as flushes, so what remains is the order of locks, renames, log
    // lines and commands. A test that counts reads has to look at os_.events itself.
    std::vector<std::string> steps = os_.events;
    std::erase_if(steps, [](const std::string& step) {
      return step == "flush" || step.rfind("read ", 0) == 0;
    });
    return steps;
  }
  // Forgets what earlier calls showed and did, for a test that makes several. Files, clock, hooks
  // and set failures stay, so a later call meets the record the earlier one left, and a hook no
  // longer wanted must be replaced.
  void clear_output() {
    os_.out.clear();
    os_.err.clear();
    os_.transcript.clear();
    os_.commands.clear();
    os_.events.clear();
  }
};

TEST_F(RunTest, TheRoadOfATypicalRun) {
  // Due since 0:00 today. The next time is the start of the next day and not 14:37 plus a day, so
  // the run stores 0:00 on 3 July; the call at 18:05 is then too early and ends with 1.
  os_.files[kDay] = "@day\n$do.bat \n#0:00;2/7/2024\n";
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"@day", "do.bat"}));
  EXPECT_EQ(
      "Quorvin v1.1: It is now 14:37 on Tue 2 Jul 2024\n"
      "Already existing control file is /state/day.qvn\n"
      "Next run time is on or after 0:00 on Wed 3 Jul 2024\n"
      "Running command: do.bat \n",
      os_.out);
  EXPECT_EQ("", os_.err);
  EXPECT_EQ(std::vector<std::string>{"do.bat "}, os_.commands);
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", control_lines(os_.files[kDay]));

  clear_output();
  at(2, 18, 5);
  EXPECT_EQ(1, run_with(os_, {"@day", "do.bat"}));
  EXPECT_EQ(
      "Quorvin v1.1: It is now 18:05 on Tue 2 Jul 2024\n"
      "Already existing control file is /state/day.qvn\n"
      "No run this time - next run time is on or after 0:00 on Wed 3 Jul 2024\n",
      os_.out);
  EXPECT_EQ("", os_.err);
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", control_lines(os_.files[kDay]));
}

TEST_F(RunTest, FirstRunIsDueAtOnceAndCreatesTheFile) {
  at(2, 14, 37);
  // With no record there is nothing to wait for, so the run is due. Two hours on from 14:37 with
  // the minutes dropped is 16:00, and the file name is the interval without its @.
  EXPECT_EQ(0, run_with(os_, {"@2h", "backup", "--all"}));
  EXPECT_EQ(
      "Quorvin v1.1: It is now 14:37 on Tue 2 Jul 2024\n"
      "Control file /state/2h.qvn will be created after the first run\n"
      "Next run time is on or after 16:00 on Tue 2 Jul 2024\n"
      "Running command: backup --all \n",
      os_.out);
  EXPECT_EQ("@2h\n$backup --all \n#16:00;2/7/2024\n", control_lines(os_.files["/state/2h.qvn"]));
}

// The lock is let go before the action, so a long action does not hold up other calls: they find
// the new time already stored and end as not due. That works only because the rewrite comes before
// the start.
TEST_F(RunTest, TheLockCoversCheckAndRewriteButNotTheAction) {
  os_.files[kDay] = "@day\n$x \n#0:00;2/7/2024\n";
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"x"}));  // the default interval is a day: file 1d.qvn
  // And again after it, for the action's result.
  EXPECT_EQ((std::vector<std::string>{"lock /state/1d.qvn", "rename /state/1d.qvn", "unlock", "log",
                                      "command", "log", "lock /state/1d.qvn",
                                      "rename /state/1d.qvn", "unlock"}),
            steps());
  // A run that is not due decides without the lock, and writes nothing.
  clear_output();
  EXPECT_EQ(1, run_with(os_, {"x"}));
  EXPECT_TRUE(steps().empty());
}

// The record is written to a .new file that then takes its place. Syncing the data before the
// rename means that a crash leaves either the old record or the whole new one under the name, and
// syncing the directory makes the rename itself last.
TEST_F(RunTest, TheRecordIsSyncedBeforeItsRenameAndTheDirectoryAfter) {
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "x"}));
  const std::vector<std::string> replacement = {
      "create /state/day.qvn.new", "write", "sync", "close", "rename /state/day.qvn",
      "syncdir /state/day.qvn"};
  std::vector<std::string> twice = replacement;  // the record, then its result
  twice.insert(twice.end(), replacement.begin(), replacement.end());
  EXPECT_EQ(twice, os_.file_steps);
}

TEST_F(RunTest, AFileThatBecameUnreadableBeforeTheRewriteIsLeftAlone) {
  os_.files[kDay] = "@day\n$x \n#0:00;2/7/2024\n";
  // The hook fires at the lock, after the first look has read the file and found it due. The error
  // thus comes from the second reading, and no new file is even begun.
  os_.on_lock = [this] { os_.unreadable[kDay] = "Input/output error"; };
  at(2, 14, 37);
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_EQ(
      "Error: Unable to read control file /state/day.qvn\n/state/day.qvn: Input/output error\n",
      os_.err);
  EXPECT_EQ("@day\n$x \n#0:00;2/7/2024\n", os_.files[kDay]);
  EXPECT_TRUE(os_.file_steps.empty());
  EXPECT_TRUE(os_.commands.empty());
}

TEST_F(RunTest, TheFileIsReadOnceWhenNotDueAndAgainUnderTheLockWhenDue) {
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"@day", "x"}));
  auto reads = [this] {
    return std::count(os_.events.begin(), os_.events.end(), "read /state/day.qvn");
  };
  // The first look, and under the lock before the record and before its result.
  EXPECT_EQ(3, reads());
  clear_output();
  EXPECT_EQ(1, run_with(os_, {"@day", "x"}));
  EXPECT_EQ(1, reads());
}

TEST_F(RunTest, ARunThatWaitedForTheLockLooksAgain) {
  // Due at the first look; while it waits, another run does the job and records it.
  os_.files[kDay] = "@day\n$x \n#0:00;2/7/2024\n";
  // Puts another run's work exactly between this run's two readings. A run that relied on its
  // first look alone would do the job a second time for the same day.
  os_.on_lock = [this] { os_.files[kDay] = "@day\n$x \n#0:00;3/7/2024\n"; };
  at(2, 14, 37);
  EXPECT_EQ(1, run_with(os_, {"/'", "@day", "x"}));
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ("@day\n$x \n#0:00;3/7/2024\n", os_.files[kDay]);
  EXPECT_TRUE(
      os_.out.ends_with("Data file data is 1719871200 which is Tue Jul 02 00:00:00 2024\n\n"
                        "No run this time - next run time is on or after 0:00 on Wed 3 Jul 2024\n"))
      << os_.out;
  // Another interval took the file over meanwhile: a conflict, found under the lock.
  os_.files[kDay] = "@day\n$x \n#0:00;2/7/2024\n";
  os_.on_lock = [this] { os_.files[kDay] = "@day\n$y \n"; };
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_TRUE(os_.commands.empty());
}

TEST_F(RunTest, ARecordChangedButStillDueIsDecidedAgainAndWritten) {
  // Another run stored a record that is still due (a reset, say) between this run's
  // reading and its lock: the new time is worked out again from that record.
  os_.files[kDay] = "@day\n$x \n#0:00;2/7/2024\n";
  int locks = 0;
  os_.on_lock = [this, &locks] {
    // Only the first lock meets a changed record. The run decides again from 1 July, finds that
    // same record under the second lock, and writes 3 July.
    if (locks++ == 0) os_.files[kDay] = "@day\n$x \n#0:00;1/7/2024\n";
  };
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_EQ(3, locks);  // twice for the record, once for its result
  EXPECT_EQ("@day\n$x \n#0:00;3/7/2024\n", control_lines(os_.files[kDay]));
  EXPECT_EQ(std::vector<std::string>{"x "}, os_.commands);
  // A record that changes at every look is given up after a while, with nothing run.
  clear_output();
  os_.files[kDay] = "@day\n$x \n#0:00;2/7/2024\n";
  os_.on_lock = [this, &locks] {
    // The counter stands at 3, so the first lock finds 4 June, the next one 5 June and so on: the
    // record is due at each look but differs from the one just decided on. Without a limit on the
    // tries the run would go round for ever.
    os_.files[kDay] = "@day\n$x \n#0:00;" + std::to_string(locks++ % 28 + 1) + "/6/2024\n";
  };
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_EQ(
      "Error: Unable to lock control file /state/day.qvn\n"
      "/state/day.qvn: the control file keeps changing\n",
      os_.err);
  EXPECT_TRUE(os_.commands.empty());
}

TEST_F(RunTest, SilentRunsShowOnlyErrors) {
  at(2, 14, 37);
  // Three calls in turn: a first run, one that is not due, and a conflict. Just the last has
  // something to say, and says it on the error output.
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "do.bat"}));
  EXPECT_EQ(1, run_with(os_, {"/s", "@day", "do.bat"}));
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "other"}));
  EXPECT_EQ("", os_.out);
  EXPECT_NE(std::string::npos, os_.err.find("does not match the control file entry: do.bat \n"));
  // /!s leaves the messages on.
  clear_output();
  EXPECT_EQ(1, run_with(os_, {"/!s", "@day", "do.bat"}));
  EXPECT_NE("", os_.out);
}

TEST_F(RunTest, WithoutAnActionTheRunStillDecidesAndWrites) {
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"@day"}));
  // Compared whole, without control_lines: a run without an action adds no result line, and its $
  // line stays empty.
  EXPECT_EQ("@day\n$\n#0:00;3/7/2024\n", os_.files[kDay]);
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ(std::string::npos, os_.out.find("Running command"));
  EXPECT_EQ("flush", os_.events.back());
}

TEST_F(RunTest, AnActionThatCannotStartPutsThePreviousRecordBack) {
  const std::pair<StartResult, const char*> cases[] = {
      {StartResult::kNoMemory, " - insufficient memory available\n"},
      {StartResult::kTooLong, " - argument list exceeds 128 bytes\n"},
      {StartResult::kOther, " - system error of some form\n"},
  };
  const std::string previous = "@day\n$do.bat \n#0:00;1/7/2024\n";
  for (const auto& [result, reason] : cases) {
    // With a record before, and on the first run, when there was none.
    for (const bool had_record : {true, false}) {
      FakePlatform os;
      os.set_local_time(2024, 7, 2, 14, 37);
      if (had_record) os.files[kDay] = previous;
      os.command_result = result;
      // The record is moved on before the start and taken back when the start fails. Afterwards
      // the file must be the old one byte for byte, with no result line, or must not exist when
      // there was none before.
      bool recorded_before_start = false;
      os.on_command = [&] {
        recorded_before_start = control_lines(os.files[kDay]).ends_with("#0:00;3/7/2024\n");
      };
      SCOPED_TRACE(::testing::Message() << reason << had_record);
      EXPECT_EQ(255, run_with(os, {"/s", "@day", "do.bat"}));
      EXPECT_TRUE(recorded_before_start);
      EXPECT_EQ(std::string("Execution of command: do.bat  failed") + reason +
                    "/bin/sh: Resource temporarily unavailable\n",
                os.err);
      if (had_record) {
        EXPECT_EQ(previous, os.files[kDay]);
      } else {
        EXPECT_EQ(0u, os.files.count(kDay));
      }
      // Due again at the next call.
      os.command_result = StartResult::kRan;
      EXPECT_EQ(0, run_with(os, {"/s", "@day", "do.bat"}));
    }
  }
}

TEST_F(RunTest, AnActionThatCannotStartSaysTheRecordWasPutBackAndWhenTheJobIsDue) {
  // With a record due since the first, and with none.
  const std::pair<const char*, const char*> cases[] = {
      {"@day\n$do.bat \n#0:00;1/7/2024\n", "0:00 on Mon 1 Jul 2024"},
      {nullptr, "0:00 on Tue 2 Jul 2024"},
  };
  // The last line names the time that holds again: the stored 1 July, or, with no record, 0:00 of
  // the current day.
  for (const auto& [previous, due] : cases) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37);
    if (previous != nullptr) os.files[kDay] = previous;
    os.command_result = StartResult::kOther;
    EXPECT_EQ(255, run_with(os, {"@day", "do.bat"}));
    // The lines as they were, and one more after them.
    EXPECT_TRUE(
        os.out.ends_with("Next run time is on or after 0:00 on Wed 3 Jul 2024\n"
                         "Running command: do.bat \n"
                         "The previous next run time was put back - next run time is on or after " +
                         std::string(due) + "\n"))
        << os.out;
    // Silent, none of them.
    os.out.clear();
    // The record was put back, so this second call on the same platform is due again and comes to
    // the same failure.
    EXPECT_EQ(255, run_with(os, {"/s", "@day", "do.bat"}));
    EXPECT_EQ("", os.out);
  }
}

TEST_F(RunTest, AnActionWhoseEndIsLostIsAnErrorAndPutsThePreviousRecordBack) {
  const std::string previous = "@day\n$do.bat \n#0:00;1/7/2024\n";
  os_.files[kDay] = previous;
  at(2, 14, 37);
  // The run has no word of how the action ended and cannot count it as done. The job stays due, at
  // the price that an action which did finish may run again.
  os_.command_result = StartResult::kLost;
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "do.bat"}));
  EXPECT_EQ(
      "Error: How the command do.bat  ended cannot be told\n"
      "/bin/sh: Resource temporarily unavailable\n",
      os_.err);
  EXPECT_EQ(previous, os_.files[kDay]);
}

TEST_F(RunTest, RetryFailedPutsThePreviousRecordBackAfterAFailedAction) {
  const std::string previous = "@day\n$x \n#0:00;1/7/2024\n";
  const std::string next = "@day\n$x \n#0:00;3/7/2024\n";
  struct Case {
    // Without --retry-failed a failed action counts as a run and the time moves on. With it,
    // status 1 and status 137 alike end the run with 255 and bring the old time back.
    bool retry;
    int action_status;
    int status;
    std::string err;
    std::string file_after;
  };
  const Case cases[] = {
      {true, 0, 0, "", next},
      {true, 1, 255, "Action failed with status 1; it stays due\n", previous},
      {true, 137, 255, "Action failed with status 137; it stays due\n", previous},
      {false, 1, 0, "", next},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37);
    os.files[kDay] = previous;
    os.command_status = c.action_status;
    std::vector<std::string> args = {"/s", "@day", "x"};
    if (c.retry) args.insert(args.begin(), "--retry-failed");
    SCOPED_TRACE(::testing::Message() << c.retry << " " << c.action_status);
    EXPECT_EQ(c.status, run_with(os, args));
    EXPECT_EQ(c.err, os.err);
    EXPECT_EQ(c.file_after, control_lines(os.files[kDay]));
    // One start per call: the retry is left to the next call and not made within this one.
    EXPECT_EQ(1u, os.commands.size());
  }
}

TEST_F(RunTest, ARecordStoredByAnotherRunIsNotTakenBack) {
  os_.files[kDay] = "@day\n$do.bat \n#0:00;1/7/2024\n";
  at(2, 14, 37);
  os_.command_result = StartResult::kOther;
  const std::string others = "@day\n$do.bat \n#0:00;4/7/2024\n";
  // The other run's record arrives after this run has stored its own and before the start fails.
  // Putting 1 July back would wipe out the other's 4 July, so a record that is not the one this
  // run wrote is left alone.
  os_.on_command = [this, others] { os_.files[kDay] = others; };
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "do.bat"}));
  EXPECT_EQ(others, os_.files[kDay]);
  // A record that cannot be put back is said so.
  os_.files[kDay] = "@day\n$do.bat \n#0:00;1/7/2024\n";
  // Set during the start, so the rename that stored the new record has succeeded, and the one that
  // fails is the one meant to put the old record back.
  os_.on_command = [this] { os_.fail_step = "rename"; };
  clear_output();
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "do.bat"}));
  EXPECT_EQ(
      "Execution of command: do.bat  failed - system error of some form\n"
      "/bin/sh: Resource temporarily unavailable\n"
      "Error: The previous next run time of /state/day.qvn could not be put back\n"
      "/state/day.qvn: Input/output error\n",
      os_.err);
}

TEST_F(RunTest, FirstTimeAheadWaitsAndBehindRunsAtOnce) {
  at(3, 9, 0);
  // #12:00/5 is 12:00 on the 5th of the month. On 3 July that is ahead, so the call waits and
  // stores nothing; a later call that left the first time out would find no record and run at
  // once.
  EXPECT_EQ(1, run_with(os_, {"@Month", "#12:00/5", "doback"}));
  EXPECT_NE(
      std::string::npos,
      os_.out.find("No run this time - next run time is on or after 12:00 on Fri 5 Jul 2024\n"));
  EXPECT_TRUE(os_.files.count("/state/month.qvn") == 0);

  clear_output();
  at(10, 9, 0);
  // On 10 July the 5th is past, so the run is due. The next time is one month on from the first
  // time and not from now: 12:00 on 5 August.
  EXPECT_EQ(0, run_with(os_, {"@Month", "#12:00/5", "doback"}));
  EXPECT_EQ("@Month\n$doback \n#12:00;5/8/2024\n", control_lines(os_.files["/state/month.qvn"]));

  // Once the file holds a time, the first time changes nothing.
  clear_output();
  at(6, 9, 0, 8);
  // Due by the stored 12:00 on 5 August, from which the next month is counted. Had #8:00/1 been
  // used, the new time would be 8:00 on 1 September.
  EXPECT_EQ(0, run_with(os_, {"@Month", "#8:00/1", "doback"}));
  EXPECT_EQ("@Month\n$doback \n#12:00;5/9/2024\n", control_lines(os_.files["/state/month.qvn"]));
}

TEST_F(RunTest, ResetIgnoresTheFileAndRewritesIt) {
  os_.files[kDay] = "@other\n$something else \n#0:00;1/1/2030\n";
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"/r", "@day", "do.bat"}));
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", control_lines(os_.files[kDay]));
  os_.files[kDay] = "@other\n";
  EXPECT_EQ(0, run_with(os_, {"/!r", "@day", "do.bat"}));
}

TEST_F(RunTest, AFileThatIsNotAControlFileIsNeverReplacedNorRun) {
  // A script named with /i, as its own action; an empty file is a new control file.
  const std::string script = "#!/bin/sh\necho hi\n";
  // A mistaken /i must not cost the user a script. Even /r, which passes over what another job
  // recorded, does not replace a file that lacks the form of a record.
  for (const char* option : {"/!s", "/r", "/s"}) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37);
    os.files["./backup.sh"] = script;
    SCOPED_TRACE(option);
    EXPECT_EQ(255, run_with(os, {option, "/i./backup.sh", "@day", "./backup.sh"}));
    EXPECT_TRUE(os.err.ends_with("Error: ./backup.sh is not a control file\n")) << os.err;
    EXPECT_EQ(script, os.files["./backup.sh"]);
    EXPECT_EQ(1u, os.files.size());
    EXPECT_TRUE(os.commands.empty());
  }
  os_.files["empty.qvn"] = "";
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"/s", "/iempty.qvn", "@day", "x"}));
  EXPECT_EQ("@day\n$x \n#0:00;3/7/2024\n", control_lines(os_.files["empty.qvn"]));
}

TEST_F(RunTest, CommandsThatDifferInCaseAreTwoJobsWhereTheyAreTwoCommands) {
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "echo", "job-A"}));
  // Not starved without a word: a conflict that names both.
  EXPECT_EQ(255, run_with(os_, {"/s", "@DAY", "echo", "JOB-A"}));
  EXPECT_NE(std::string::npos, os_.err.find("does not match the control file entry: echo job-A \n"))
      << os_.err;
  EXPECT_EQ(std::vector<std::string>{"echo job-A "}, os_.commands);
  // Where commands ignore case, they are one job: not due.
  clear_output();
  os_.ignore_case = true;
  EXPECT_EQ(1, run_with(os_, {"/s", "@DAY", "echo", "JOB-A"}));
  EXPECT_EQ("", os_.err);
}

TEST_F(RunTest, AConflictEndsWith255AndTouchesNothing) {
  const std::string content = "@day\n$do.bat \n#0:00;2/7/2024\n";
  os_.files[kDay] = content;
  at(2, 14, 37);
  // The record is due, but that does not help a call whose action is not the recorded one: nothing
  // is run and the stored time stays.
  EXPECT_EQ(255, run_with(os_, {"@DAY", "other.bat"}));
  EXPECT_EQ(content, os_.files[kDay]);
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ(
      "\nError - control file /state/day.qvn already in use. New time interval of @DAY\n"
      "for action:  other.bat \ndoes not match the control file entry: do.bat \n"
      "Use /r option if testing or delete /state/day.qvn if you want to change\nthe settings. "
      "You can specify a different control file via the /i option\n",
      os_.err);
}

TEST_F(RunTest, AFileThatCannotBeWrittenStopsTheAction) {
  at(2, 14, 37);
  os_.fail_step = "rename";
  // With no next time stored, the action would run again at every call, so a failed write ends the
  // run before the action.
  EXPECT_EQ(255, run_with(os_, {"/ifile", "@day", "do.bat"}));
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ(
      "Error: Unable to open data file file so unable to set up delay for next run\n"
      "file: Input/output error\n",
      os_.err);
  // The next run time is told only once it is recorded.
  EXPECT_EQ(std::string::npos, os_.out.find("Next run time")) << os_.out;
}

TEST_F(RunTest, OptionINamesTheFileAsGiven) {
  at(2, 14, 37);
  EXPECT_EQ(0, run_with(os_, {"/iwork/x.qvn", "@day"}));
  EXPECT_EQ(1u, os_.files.count("work/x.qvn"));
  EXPECT_NE(std::string::npos, os_.out.find("Control file work/x.qvn will be created"));
}

TEST_F(RunTest, TraceShowsEveryStage) {
  os_.files[kDay] = "@day\n$\n#0:00;2/7/2024\n";
  at(2, 14, 37);
  // The empty $ line matches a call without an action, so this is a plain due run with the trace
  // on. The parameter line goes to the error output and the other trace lines to the normal one.
  EXPECT_EQ(0, run_with(os_, {"/'", "@day"}));
  EXPECT_EQ(
      "Param: Cnt is 1 and interval day\n"
      "Param: day is entry 7; Cnt 1\n"
      "Date is 1719923845 which is Tue Jul 02 14:37:25 2024\n\n"
      "Quorvin v1.1: It is now 14:37 on Tue 2 Jul 2024\n"
      "Already existing control file is /state/day.qvn\n"
      "Data file data is 1719871200 which is Tue Jul 02 00:00:00 2024\n\n"
      "Next run time is on or after 0:00 on Wed 3 Jul 2024\n",
      os_.out);
  EXPECT_EQ("Parameter: @day\n", os_.err);
}

TEST_F(RunTest, AnUnknownIntervalEndsWithOneBeforeAnythingElse) {
  at(2, 14, 37);
  // The status is the same 1 as for a call that is not due, so a caller cannot tell the two apart
  // by it. No lock is taken and no file is made.
  EXPECT_EQ(1, run_with(os_, {"@mon", "x"}));
  EXPECT_EQ("", os_.out);
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(os_.files.empty());
}

// The due test holds on every road: with or without a reset, a first time or a file.
TEST_F(RunTest, TheDueTestDecidesWithAndWithoutReset) {
  const std::string due = "@day\n$x \n#0:00;2/7/2024\n";
  const std::string not_due = "@day\n$x \n#0:00;3/7/2024\n";
  const char* kNoRun = "No run this time - next run time is on or after ";
  struct Case {
    bool reset;
    const char* first_time;  // "" for none
    std::string file;        // "" for no file
    int status;
    std::string last_line;
    std::string file_after;  // "" for no file
  };
  // The next time keeps the hour of a first time that was used and is midnight otherwise. At
  // 14:37, 9:00 today is past, so the run is due and stores 9:00 tomorrow.
  const std::string ran_9 = "@day\n$x \n#9:00;3/7/2024\n";
  const std::string ran_0 = "@day\n$x \n#0:00;3/7/2024\n";
  const std::string next_0 = "Running command: x \n";
  // All eighteen combinations: a first time ahead, behind or none, by a file that is absent, due
  // or not due, by reset or no reset. Where a reset has to wait, the file keeps its old content.
  const Case cases[] = {
      // Without a reset the file's time rules once there is one.
      {false, "#20:00", "", 1, std::string(kNoRun) + "20:00 on Tue 2 Jul 2024\n", ""},
      {false, "#9:00", "", 0, next_0, ran_9},
      {false, "", "", 0, next_0, ran_0},
      {false, "#20:00", due, 0, next_0, ran_0},
      {false, "#9:00", due, 0, next_0, ran_0},
      {false, "", due, 0, next_0, ran_0},
      {false, "#20:00", not_due, 1, std::string(kNoRun) + "0:00 on Wed 3 Jul 2024\n", not_due},
      {false, "#9:00", not_due, 1, std::string(kNoRun) + "0:00 on Wed 3 Jul 2024\n", not_due},
      {false, "", not_due, 1, std::string(kNoRun) + "0:00 on Wed 3 Jul 2024\n", not_due},
      // A reset ignores the file: due at once, or at the first time.
      {true, "#20:00", "", 1, std::string(kNoRun) + "20:00 on Tue 2 Jul 2024\n", ""},
      {true, "#9:00", "", 0, next_0, ran_9},
      {true, "", "", 0, next_0, ran_0},
      {true, "#20:00", due, 1, std::string(kNoRun) + "20:00 on Tue 2 Jul 2024\n", due},
      {true, "#9:00", due, 0, next_0, ran_9},
      {true, "", due, 0, next_0, ran_0},
      {true, "#20:00", not_due, 1, std::string(kNoRun) + "20:00 on Tue 2 Jul 2024\n", not_due},
      {true, "#9:00", not_due, 0, next_0, ran_9},
      {true, "", not_due, 0, next_0, ran_0},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    if (!c.file.empty()) os.files[kDay] = c.file;
    std::vector<std::string> args;
    if (c.reset) args.push_back("/r");
    args.push_back("@day");
    if (*c.first_time != '\0') args.push_back(c.first_time);
    args.push_back("x");
    SCOPED_TRACE(::testing::Message() << c.reset << " " << c.first_time << " " << c.file);
    EXPECT_EQ(c.status, run_with(os, args));
    EXPECT_TRUE(os.out.ends_with(c.last_line)) << os.out;
    EXPECT_EQ(c.status == 0 ? 1u : 0u, os.commands.size());
    // Asked with count, since operator[] would create the very entry whose absence is checked.
    if (c.file_after.empty()) {
      EXPECT_EQ(0u, os.files.count(kDay));
    } else {
      EXPECT_EQ(c.file_after, control_lines(os.files[kDay]));
    }
    EXPECT_EQ("", os.err);
  }
}

TEST_F(RunTest, AStateDirectoryThatCannotBeUsedEndsTheRunBeforeAnyFile) {
  const std::pair<StateDirectory::Problem, std::string> cases[] = {
      {StateDirectory::kCannotCreate,
       "Error: Unable to create the directory for control files /state/: Permission denied\n"},
      {StateDirectory::kOpenToOthers,
       "Error: The directory for control files /state/ may be written by others; make it "
       "private with chmod go-w /state/\n"},
      {StateDirectory::kForeignOwner,
       "Error: The directory for control files /state/ belongs to another user; it must be "
       "your own\n"},
  };
  for (const auto& [problem, message] : cases) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37);
    os.state_problem = problem;
    // The directory is checked before the banner is shown, so the normal output stays empty even
    // without /s.
    EXPECT_EQ(255, run_with(os, {"@day", "x"}));
    EXPECT_EQ(message, os.err);
    EXPECT_EQ("", os.out);
    EXPECT_TRUE(os.files.empty());
    EXPECT_TRUE(os.commands.empty());
    // A file named with /i needs no state directory.
    EXPECT_EQ(0, run_with(os, {"/s", "/iwork.qvn", "@day", "x"}));
  }
}

TEST_F(RunTest, AFirstRunWhereTheDirectoryIsMissingNamesItAndNothingElse) {
  os_.missing_directories = {"/home/ann/.cache"};
  at(2, 14, 37);
  for (const char* silent : {"", "/s"}) {
    SCOPED_TRACE(silent);
    os_.transcript.clear();
    os_.events.clear();
    std::vector<std::string> args = {"/i/home/ann/.cache/refresh.qvn", "@hour", "make", "cache"};
    if (*silent != '\0') args.insert(args.begin(), silent);
    EXPECT_EQ(255, run_with(os_, args));
    // The transcript holds both outputs in order, so this also shows that no banner came first,
    // even without /s.
    EXPECT_EQ(
        "err:Error: No directory for control file /home/ann/.cache/refresh.qvn\n"
        "/home/ann/.cache: No such file or directory\n",
        os_.transcript);
    EXPECT_EQ(0, std::count_if(os_.events.begin(), os_.events.end(),
                               [](const std::string& e) { return e.rfind("lock", 0) == 0; }));
    EXPECT_TRUE(os_.files.empty());
    EXPECT_TRUE(os_.commands.empty());
  }
  // Where the file is there, its directory is too: nothing more is looked at.
  os_.files["/home/ann/.cache/refresh.qvn"] = "@hour\n$make cache \n#15:00;2/7/2024\n";
  // The directory is still listed as missing, yet the call ends as not due, 15:00 being ahead of
  // 14:37. It is the absence of the file that makes a run look at its directory.
  EXPECT_EQ(1, run_with(os_, {"/s", "/i/home/ann/.cache/refresh.qvn", "@hour", "make", "cache"}));
}

TEST_F(RunTest, OnlyAMissingFileCountsAsAbsent) {
  os_.files[kDay] = "@day\n$x \n#0:00;1/1/2030\n";
  // The file is there but cannot be read. Taken as absent it would look like a first run, and the
  // action would run and overwrite a record that says 2030.
  os_.unreadable[kDay] = "Input/output error";
  at(2, 14, 37);
  EXPECT_EQ(255, run_with(os_, {"@day", "x"}));
  // The banner and the note come first, then what went wrong. A file that could not be
  // read is no existing control file.
  EXPECT_EQ(
      "out:Quorvin v1.1: It is now 14:37 on Tue 2 Jul 2024\n"
      "out:Control file /state/day.qvn will be created after the first run\n"
      "err:Error: Unable to read control file /state/day.qvn\n"
      "err:/state/day.qvn: Input/output error\n",
      os_.transcript);
  EXPECT_EQ("@day\n$x \n#0:00;1/1/2030\n", os_.files[kDay]);
  EXPECT_TRUE(os_.commands.empty());
  // A reset replaces only a file that it can tell is a control file.
  clear_output();
  // Two options in one argument. A reset ignores what the record says, but still has to read the
  // file to know that it is one.
  EXPECT_EQ(255, run_with(os_, {"/s/r", "@day", "x"}));
  EXPECT_EQ(
      "Error: Unable to read control file /state/day.qvn\n/state/day.qvn: Input/output error\n",
      os_.err);
  EXPECT_TRUE(os_.commands.empty());
}

TEST_F(RunTest, ALockHeldElsewhereIsWaitedForThenGivenUp) {
  at(2, 14, 37);
  // Busy for 0.9 s: a short wait goes without a word.
  os_.lock_results.assign(45, LockResult::kBusy);
  EXPECT_EQ(0, run_with(os_, {"@day", "x"}));
  EXPECT_EQ("", os_.err);
  clear_output();
  // With the record kept, the next call would not be due and would not come to the lock.
  os_.files.clear();
  // Busy for 1.2 s: the wait is told once, unless silent.
  os_.lock_results.assign(60, LockResult::kBusy);
  EXPECT_EQ(0, run_with(os_, {"@day", "x"}));
  EXPECT_EQ("Waiting for another run to finish with control file /state/day.qvn\n", os_.err);
  clear_output();
  os_.files.clear();
  os_.lock_results.assign(60, LockResult::kBusy);
  EXPECT_EQ(0, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_EQ("", os_.err);
  // Busy for good: ten seconds, then the run gives up with nothing written or run.
  clear_output();
  os_.files.clear();
  // Enough answers for 20 s, twice the time allowed, so it is the run that ends the wait and not
  // the list. The limit is measured on the fake clock, which moves on as the run waits.
  os_.lock_results.assign(1000, LockResult::kBusy);
  const std::int64_t start = os_.now_ms;
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_EQ("Error: Control file /state/day.qvn is locked by another run\n", os_.err);
  EXPECT_GE(os_.now_ms - start, 10'000);
  EXPECT_LT(os_.now_ms - start, 10'100);
  EXPECT_TRUE(os_.files.empty());
  EXPECT_TRUE(os_.commands.empty());
  // A lock that cannot be had at all.
  clear_output();
  // Replaces the busy answers left over from the call before. A single failure is final, where a
  // busy lock would be tried again.
  os_.lock_results.assign(1, LockResult::kFailed);
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_EQ(
      "Error: Unable to lock control file /state/day.qvn\n/state/day.qvn: Permission denied\n",
      os_.err);
  EXPECT_TRUE(os_.files.empty());
}

// The fake platform, out of memory from the moment the file is read (every read of a file
// comes to the read that also tells its time).
class OutOfMemory : public FakePlatform {
 public:
  ReadResult read_file_and_time(const std::string&, std::size_t, std::string&, std::string&,
                                std::optional<std::time_t>&) override {
    throw std::bad_alloc();
  }
};

TEST_F(RunTest, OutOfMemoryEndsTheRunWithAMessage) {
  OutOfMemory os;
  os.set_local_time(2024, 7, 2, 14, 37);
  // The exception does not leave run_with: it becomes a message and status 255, and the output is
  // still flushed at the end.
  EXPECT_EQ(255, run_with(os, {"@day", "x"}));
  EXPECT_EQ("Error: out of memory\n", os.err);
  EXPECT_TRUE(os.files.empty());
  EXPECT_TRUE(os.commands.empty());
  EXPECT_EQ("flush", os.events.back());
}

TEST_F(RunTest, ControlCharactersInTheNameAreShownEscaped) {
  // From XDG_STATE_HOME, or a name given with /i.
  at(2, 14, 37);
  // A line feed and a byte above the ASCII range. Shown as they are, they could break a message
  // into two lines or steer the terminal, so each is spelt out in hex.
  os_.state_dir = "/st\nate\x9b/";
  EXPECT_EQ(0, run_with(os_, {"@day"}));
  EXPECT_NE(std::string::npos, os_.out.find("Control file /st\\x0aate\\x9b/day.qvn will be "))
      << os_.out;
  os_.state_problem = StateDirectory::kOpenToOthers;
  EXPECT_EQ(255, run_with(os_, {"@day"}));
  EXPECT_EQ(
      "Error: The directory for control files /st\\x0aate\\x9b/ may be written by others; make "
      "it private with chmod go-w /st\\x0aate\\x9b/\n",
      os_.err);
  clear_output();
  os_.fail_step = "rename";
  EXPECT_EQ(255, run_with(os_, {"/s", "/ia\x1b[2Jb", "@day"}));
  EXPECT_EQ(
      "Error: Unable to open data file a\\x1b[2Jb so unable to set up delay for next run\n"
      "a\\x1b[2Jb: Input/output error\n",
      os_.err);
}

TEST_F(RunTest, AControlFileNameTooLongForAnySystemIsRefusedFirst) {
  at(2, 14, 37);
  // A name of exactly 4090 characters is still accepted; the far longer one below is refused
  // before the banner and the lock.
  EXPECT_EQ(0, run_with(os_, {"/s", "/i" + std::string(4090, 'x'), "@day"}));
  clear_output();
  EXPECT_EQ(255, run_with(os_, {"/i" + std::string(120000, 'x'), "@day"}));
  EXPECT_EQ("Error: The control file name is longer than 4090 characters\n", os_.err);
  EXPECT_EQ("", os_.out);
  EXPECT_TRUE(steps().empty());
}

TEST_F(RunTest, ControlBytesFromTheFileAreShownEscaped) {
  // The record needs no # line to be in conflict, as its $ line already differs from the action.
  // In the message the tab stays as it is, while the escape, bell and delete bytes are spelt out.
  os_.files[kDay] = "@day\n$\x1b]0;owned\x07 \x7f\tx\n";
  at(2, 14, 37);
  EXPECT_EQ(255, run_with(os_, {"/s", "@day", "x"}));
  EXPECT_NE(std::string::npos,
            os_.err.find("does not match the control file entry: \\x1b]0;owned\\x07 \\x7f\tx\n"))
      << os_.err;
  EXPECT_EQ(std::string::npos, os_.err.find('\x1b'));
}

}  // namespace
}  // namespace quorvin
