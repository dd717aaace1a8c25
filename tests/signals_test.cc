// The run among other processes: the signals of its caller and of its action.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/binary.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

// A record for @day and the action words, due since 2024.
std::string due_record(const std::string& action) {
  return "@day\n$" + action + " \n#0:00;1/1/2024\n";
}

BinaryCall quorvin_call(const std::string& control_file, std::vector<std::string> options,
                        const std::string& action) {
  BinaryCall call;
  call.args = std::move(options);
  call.args.push_back("/i" + control_file);
  call.args.push_back("@day");
  call.args.push_back(action);
  call.timeout_seconds = 30;
  return call;
}

// A due run of `action` and how it ends.
struct ActionCase {
  std::vector<std::string> options;
  const char* action;
  int status;
  const char* err;
  const char* result;  // in the record's result line; nullptr: the record stays due
};

void check_runs(const std::vector<ActionCase>& cases, std::vector<int> ignored_signals = {}) {
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    write_whole(name, due_record(c.action));
    BinaryCall call = quorvin_call(name, c.options, c.action);
    call.ignored_signals = ignored_signals;
    const BinaryResult r = run_binary(call);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    const std::string record = read_whole(name);
    if (c.result == nullptr) {
      EXPECT_EQ(due_record(c.action), record);
    } else {
      EXPECT_NE(std::string::npos, record.find(c.result)) << record;
    }
  }
}

TEST(Signals, ACallerThatIgnoresChildEndsStillSeesHowTheActionEnded) {
  check_runs({{{"/s", "--retry-failed"},
               "false",
               255,
               "Action failed with status 1; it stays due\n",
               nullptr},
              {{"/s", "--retry-failed"}, "true", 0, "", " status=0 "},
              {{"/s"}, "exit 3", 0, "", " status=3 "}},
             {SIGCHLD});
}

TEST(Signals, AnActionEndedFromTheKeyboardEndsTheRunBySameSignalOnceItsWorkIsDone) {
  check_runs({
      {{"/s"}, "kill -INT $$", 128 + SIGINT, "", " signal=INT "},
      {{"/s"}, "kill -QUIT $$", 128 + SIGQUIT, "", " signal=QUIT "},
      {{"/s", "--retry-failed"},
       "kill -INT $$",
       128 + SIGINT,
       "Action failed with status 130; it stays due\n",
       nullptr},
      {{"/s", "--retry-failed"},
       "kill -QUIT $$",
       128 + SIGQUIT,
       "Action failed with status 131; it stays due\n",
       nullptr},
      // Every other end of the action is the action's own.
      {{"/s"}, "kill -TERM $$", 0, "", " signal=TERM "},
      {{"/s"}, "kill -USR1 $$", 0, "", " signal=USR1 "},
      {{"/s"}, "exit 130", 0, "", " status=130 "},
  });
  // The lines of the run come out before it ends.
  TempDir dir;
  BinaryCall call = quorvin_call(dir.file("day.qvn"), {}, "kill -INT $$");
  const BinaryResult r = run_binary(call);
  EXPECT_EQ(128 + SIGINT, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Running command: kill -INT $$ \n")) << r.out;
}

TEST(Signals, TerminateOrHangUpDuringTheActionReachesItAndEndsTheRunAfterIt) {
  struct Case {
    int signal_number;
    std::vector<int> ignored;  // by the caller
    int status;
    const char* result;  // in the record's result line
    bool action_got_it;
  };
  const Case cases[] = {
      {SIGTERM, {}, 128 + SIGTERM, " status=7 ", true},
      {SIGHUP, {}, 128 + SIGHUP, " status=7 ", true},
      // One the caller ignored is ignored by the run and by its action.
      {SIGTERM, {SIGTERM}, 0, " status=0 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_number);
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    // The action says it got the signal, and ends by itself after two seconds. The run
    // leads its process group, so its sleep gets the signal too: the shell's word on that
    // ("Terminated") goes elsewhere, and standard error shows what the run itself writes.
    const std::string action = "exec 2>/dev/null; trap 'touch " + dir.file("got") +
                               "; exit 7' TERM HUP; touch " + dir.file("started") +
                               "; i=0; while [ $i -lt 20 ]; do sleep 0.1; i=$((i+1)); done";
    BinaryCall call = quorvin_call(name, {"/s"}, action);
    call.ignored_signals = c.ignored;
    RunningBinary run = start_binary(call, -1, dir.file("out"), dir.file("err"));
    for (int i = 0; i < 500 && !std::filesystem::exists(dir.file("started")); ++i) ::usleep(10000);
    ASSERT_TRUE(std::filesystem::exists(dir.file("started")));
    ::kill(run.pid, c.signal_number);
    EXPECT_EQ(c.status, finish_binary(run, 20));
    // The action has ended when the run ends: nothing of it runs on.
    EXPECT_EQ(c.action_got_it, std::filesystem::exists(dir.file("got")));
    EXPECT_NE(std::string::npos, read_whole(name).find(c.result)) << read_whole(name);
    EXPECT_EQ("", read_whole(dir.file("err")));
  }
}

}  // namespace
}  // namespace quorvin
