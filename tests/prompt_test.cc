/*
 * Runs the whole program through run_with on a fake platform and checks the timed question asked
 * before a due action. A test sets the clock, the control file and the times at which keys arrive,
 * then compares the exit code with the text on standard error, the console output and the commands
 * started. Time is the fake's now_ms, so a hook run at a chosen poll can move it to imitate a
 * stopped process. Keys and hooks must be in place before run_with, which returns only when the
 * question is settled.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "run/run.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

constexpr const char* kDay = "/state/day.qvn";
// The blank after do.bat belongs to the action text. It shows up again in the $ line of the
// control file and in the command started, so expected strings must keep it.
constexpr const char* kAsk = "Time interval since last run expired - action is:\n     do.bat \n";

// Builds one drawing of the question. The number is padded to two places, so 5 gives "< 5>", and
// the leading carriage return puts each drawing over the last.
std::string countdown(int remaining) {
  char line[64];
  std::snprintf(line, sizeof line, "\r<%2d> Do you want to proceed? (y) ", remaining);
  return line;
}

class PromptTest : public ::testing::Test {
 protected:
  // Declared before os_, so it is constructed before the fake platform and destroyed after it.
  ScopedZone zone_{"UTC0"};
  FakePlatform os_;
  // Dates are day/month/year: this record was due from 1 July 2024, and SetUp puts the clock on 2
  // July, so a run finds the action due.
  const std::string old_ = "@day\n$do.bat \n#0:00;1/7/2024\n";

  void SetUp() override {
    os_.set_local_time(2024, 7, 2, 14, 37, 25);
    os_.files[kDay] = old_;
  }
  // The offset counts from now_ms at the moment of this call, so a later jump of the clock uses it
  // up too.
  void key_at(std::int64_t after_ms, int key) { os_.keys.emplace_back(os_.now_ms + after_ms, key); }
};

TEST_F(PromptTest, EnterAndYesGoAhead) {
  for (char key : {'\r', '\n', 'y', 'Y'}) {
    // A fresh platform for each key keeps the record and output of one round out of the next.
    // SetUp does not touch it, so the time is set again here.
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    // At 1.5 seconds the count has gone from 30 to 29 but not yet to 28, hence two drawings.
    os.keys.emplace_back(os.now_ms + 1500, key);
    EXPECT_EQ(0, run_with(os, {"/s/p", "@day", "do.bat"})) << key;
    EXPECT_EQ(std::string(kAsk) + countdown(30) + countdown(29), os.err);
    EXPECT_EQ("y\r\n", os.console);
    EXPECT_EQ(std::vector<std::string>{"do.bat "}, os.commands);
  }
}

TEST_F(PromptTest, AnyOtherKeyPostponesAndKeepsTheFile) {
  // Escape, a control key and a key of several bytes (an arrow, a letter outside ASCII)
  // are not echoed.
  for (int key : {int{'n'}, int{'N'}, int{' '}, 27, 4, Console::kLongKey, int{'x'}, int{'1'}}) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    os.files[kDay] = old_;
    os.keys.emplace_back(os.now_ms + 300, key);
    EXPECT_EQ(1, run_with(os, {"/p", "@day", "do.bat"})) << key;
    EXPECT_TRUE(os.err.ends_with(countdown(30) + "Action posponed\n")) << key;
    // Printable ASCII is echoed in lower case, so 'N' gives "n"; for Escape (27) or 4 only the
    // line end is expected.
    const std::string echo =
        key >= 0x20 && key < 0x7f ? std::string(1, fold_lower(static_cast<char>(key))) : "";
    EXPECT_EQ(echo + "\r\n", os.console) << key;
    EXPECT_EQ(old_, os.files[kDay]);
    EXPECT_TRUE(os.commands.empty());
  }
}

TEST_F(PromptTest, NoKeyCountsDownToZeroAndGoesAhead) {
  EXPECT_EQ(0, run_with(os_, {"/s", "/p/t5", "@day", "do.bat"}));
  std::string expected = kAsk;
  // Five seconds make six drawings, because 0 is shown as well before the time runs out.
  for (int second = 5; second >= 0; --second) expected += countdown(second);
  EXPECT_EQ(expected, os_.err);
  EXPECT_EQ(" - timed out - action proceeding\r\n", os_.console);
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", control_lines(os_.files[kDay]));
  // The closing texts follow the countdown on the console, in order.
  EXPECT_TRUE(os_.transcript.ends_with(
      "err:\r< 0> err:Do you want to proceed? (y) con: - timed out - action proceedingcon:\r\n"));
}

TEST_F(PromptTest, AClockJumpPastTheDeadlineShowsZeroThenTimesOut) {
  // As after a stop (Ctrl-Z) that outlasted the countdown: never a count below 0.
  os_.on_poll = [this] {
    // The jump of 100 seconds comes while 30 is still shown and leaves the 30-second deadline 70
    // seconds behind; the next drawing must be 0, not a negative number.
    if (os_.polls == 3) os_.now_ms += 100'000;
  };
  EXPECT_EQ(0, run_with(os_, {"/s/p", "@day", "do.bat"}));
  EXPECT_EQ(std::string(kAsk) + countdown(30) + countdown(0), os_.err);
  EXPECT_EQ(" - timed out - action proceeding\r\n", os_.console);
}

TEST_F(PromptTest, AContinuedPromptAsksAgainForItsWholeLength) {
  // Stopped for longer than the countdown: back at the prompt, the person is asked again
  // from the start instead of finding the action going ahead.
  os_.resume_at_polls = {4};
  // The resume is reported at the same poll as the jump. That makes the count start over at 3,
  // where the jump alone would lead straight to 0.
  os_.on_poll = [this] {
    if (os_.polls == 4) os_.now_ms += 100'000;
  };
  EXPECT_EQ(0, run_with(os_, {"/s/p/t3", "@day", "do.bat"}));
  EXPECT_EQ(
      std::string(kAsk) + countdown(3) + countdown(3) + countdown(2) + countdown(1) + countdown(0),
      os_.err);
  EXPECT_EQ(" - timed out - action proceeding\r\n", os_.console);
}

TEST_F(PromptTest, AContinuedPromptTakesTheKeyOfThePersonWhoCameBack) {
  os_.resume_at_polls = {4};
  os_.on_poll = [this] {
    if (os_.polls == 4) os_.now_ms += 12'000;  // stopped for twelve seconds
  };
  // Twelve of these 13.5 seconds pass in the stop, beyond the first ten-second deadline. The key
  // still counts because the restarted countdown has only reached 9.
  key_at(13'500, 'n');
  EXPECT_EQ(1, run_with(os_, {"/s/p/t10", "@day", "do.bat"}));
  EXPECT_EQ(std::string(kAsk) + countdown(10) + countdown(10) + countdown(9) + "Action posponed\n",
            os_.err);
  EXPECT_EQ("n\r\n", os_.console);
  EXPECT_EQ(old_, os_.files[kDay]);
}

TEST_F(PromptTest, AQuestionKeptInAFileOrPipeIsWrittenOnceAndEndsItsLine) {
  struct Case {
    bool closing_with_question;  // standard output is no terminal either
    int key;                     // -1: none, the countdown runs out
    const char* err_after_question;
    const char* console;
  };
  const Case cases[] = {
      // No carriage return where no terminal is.
      {true, -1, "", " - timed out - action proceeding\n"},
      {true, 'y', "", "y\n"},
      {true, 'n', "Action posponed\n", "n\n"},
      // The closing goes to the terminal on standard output; the question's line still ends.
      {false, -1, "\n", " - timed out - action proceeding\r\n"},
      {false, 'n', "\nAction posponed\n", "n\r\n"},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    // With no redrawing the question is written once, at 4, although the key comes after 2.5
    // seconds. The substr(1) below drops the carriage return that countdown puts in front.
    os.prompt_streams.countdown_redrawn = false;
    os.prompt_streams.closing_with_question = c.closing_with_question;
    if (c.key >= 0) os.keys.emplace_back(os.now_ms + 2500, c.key);
    // A stop and continue draws nothing new either.
    os.resume_at_polls = {3};
    EXPECT_EQ(c.key == 'n' ? 1 : 0, run_with(os, {"/s/p/t4", "@day", "do.bat"})) << c.key;
    EXPECT_EQ(std::string(kAsk) + countdown(4).substr(1) + c.err_after_question, os.err) << c.key;
    EXPECT_EQ(c.console, os.console) << c.key;
  }
}

TEST_F(PromptTest, ARunThatGotThereFirstWhileThisOneAskedMakesItNotDue) {
  key_at(0, 'y');
  // The other run's record appears just as this run takes the lock, after the yes. The run must
  // therefore judge the record again under the lock: it is now due on 3 July, so the exit code is
  // 1 and no command starts.
  os_.on_lock = [this] { os_.files[kDay] = "@day\n$do.bat \n#0:00;3/7/2024\n"; };
  EXPECT_EQ(1, run_with(os_, {"/p", "@day", "do.bat"}));
  EXPECT_TRUE(
      os_.out.ends_with("No run this time - next run time is on or after 0:00 on Wed 3 Jul 2024\n"))
      << os_.out;
  EXPECT_TRUE(os_.commands.empty());
}

TEST_F(PromptTest, AKeyAlreadyWaitingAnswersAtTheFirstPoll) {
  key_at(0, 'n');
  EXPECT_EQ(1, run_with(os_, {"/s/p", "@day", "do.bat"}));
  EXPECT_EQ(std::string(kAsk) + countdown(30) + "Action posponed\n", os_.err);
  EXPECT_EQ(1, os_.polls);
}

TEST_F(PromptTest, NegatedPromptStillAsksAndAnEmptyActionIsNamed) {
  FakePlatform os;
  os.set_local_time(2024, 7, 2, 14, 37, 25);
  // This time is absolute, not an offset from now_ms as in key_at. The key is taken while the
  // count still stands at 30.
  os.keys.emplace_back(0, 'y');
  EXPECT_EQ(0, run_with(os, {"/s/!p", "@day"}));
  EXPECT_EQ("Time interval since last run expired - action is:\n     (No action specified)\n" +
                countdown(30),
            os.err);
}

TEST_F(PromptTest, NoPromptWhenTheRunIsNotDueOrNotAsked) {
  // Due on 3 July with the clock on 2 July, so there is nothing to ask about. The poll count runs
  // on across both runs below, so the second zero covers them together.
  os_.files[kDay] = "@day\n$do.bat \n#0:00;3/7/2024\n";
  EXPECT_EQ(1, run_with(os_, {"/s/p", "@day", "do.bat"}));
  EXPECT_EQ("", os_.err);
  EXPECT_EQ(0, os_.polls);
  EXPECT_EQ(0, run_with(os_, {"/s/r", "@day", "do.bat"}));
  EXPECT_EQ(0, os_.polls);
}

TEST_F(PromptTest, TheLockIsTakenOnlyAfterTheAnswer) {
  key_at(0, 'y');
  EXPECT_EQ(0, run_with(os_, {"/s/p", "@day", "do.bat"}));
  // Flushes and reads are dropped so that only the order of the other steps is compared. The first
  // lock must follow end_prompt: a lock held during the question could keep other runs waiting for
  // the whole countdown.
  std::vector<std::string> steps = os_.events;
  std::erase_if(steps, [](const std::string& step) {
    return step == "flush" || step.rfind("read ", 0) == 0;
  });
  // The record is stored before the action, and its result after it.
  EXPECT_EQ((std::vector<std::string>{"begin_prompt", "end_prompt", "lock /state/day.qvn",
                                      "rename /state/day.qvn", "unlock", "log", "command", "log",
                                      "lock /state/day.qvn", "rename /state/day.qvn", "unlock"}),
            steps);
}

}  // namespace
}  // namespace quorvin
