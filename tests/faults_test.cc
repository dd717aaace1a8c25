// The schedule under faults: every step of the rewrite failing, the lock, the clock and
// the command processor failing, and runs killed at every point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "control/run_result.h"
#include "run/run.h"
#include "tests/binary.h"
#include "tests/fake_platform.h"
#include "tests/posix_bundle.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

// The real platform, with one fault: a step that fails, or that kills the process.
class FaultyPlatform : public PosixBundle {
 public:
  std::string fault;          // the step: "create", "write", "sync", "close", "rename",
                              // "syncdir", "lock", "command"
  bool kill_instead = false;  // SIGKILL at the step instead of failing it
  StartResult start_failure = StartResult::kOther;
  int commands = 0;

  int create_new(const std::string& path, const Replacement& like, std::string& reason) override {
    if (at("create", reason)) return -1;
    return PosixBundle::create_new(path, like, reason);
  }
  bool write_all(int handle, std::string_view data, std::string& reason) override {
    if (fault == "write") {
      // Half the record reaches the file first.
      PosixBundle::write_all(handle, data.substr(0, data.size() / 2), reason);
      if (at("write", reason)) return false;
    }
    return PosixBundle::write_all(handle, data, reason);
  }
  bool sync_file(int handle, std::string& reason) override {
    return !at("sync", reason) && PosixBundle::sync_file(handle, reason);
  }
  bool close_file(int handle, std::string& reason) override {
    const bool closed = PosixBundle::close_file(handle, reason);
    return !at("close", reason) && closed;
  }
  bool rename_file(const std::string& from, const std::string& to, std::string& reason) override {
    return !at("rename", reason) && PosixBundle::rename_file(from, to, reason);
  }
  bool sync_directory_of(const std::string& path, std::string& reason) override {
    if (!at("syncdir")) return PosixBundle::sync_directory_of(path, reason);
    reason = "Input/output error";
    return false;
  }
  // As flock gives it on a file system without a lock manager.
  LockResult try_lock(const std::string& path, int& handle, std::string& where,
                      std::string& reason) override {
    if (!at("lock")) return PosixBundle::try_lock(path, handle, where, reason);
    where = path;
    reason = "No locks available";
    return LockResult::kFailed;
  }
  StartResult run_command_line(const std::string&, CommandEnd& end, std::string& reason) override {
    end = CommandEnd();
    ++commands;
    if (at("command", reason)) {
      reason = "/bin/sh: Resource temporarily unavailable";
      return start_failure;
    }
    return StartResult::kRan;
  }
  void write_err(std::string_view text) override { err.append(text); }
  std::string err;

 private:
  // A step that fails gives the reason of a failing disk.
  bool failed(const char* step, std::string& reason) {
    if (!at(step)) return false;
    reason = "Input/output error";
    return true;
  }
  bool at(const char* step) {
    if (fault != step) return false;
    if (kill_instead) ::raise(SIGKILL);
    return true;
  }
  bool at(const char* step, std::string& reason) {
    if (!at(step)) return false;
    reason = "Input/output error";
    return true;
  }
};

constexpr const char* kOld = "@day\n$echo hi \n#0:00;1/7/2024\n";

struct FaultCase {
  const char* fault;
  StartResult start_failure;
  int status;
  const char* message;  // %1$s: the control file name
  bool rewritten;       // the file holds the new time afterwards
  int commands;         // how often the action was started
};

TEST(Faults, EachFaultHasItsMessageStatusAndSchedule) {
  // The step that failed names its file and the system's reason.
  const char* no_new =
      "Error: Unable to open data file %1$s so unable to set up delay for next run\n"
      "%1$s.new: Input/output error\n";
  const char* no_rename =
      "Error: Unable to open data file %1$s so unable to set up delay for next run\n"
      "%1$s: Input/output error\n";
  const FaultCase cases[] = {
      {"create", StartResult::kOther, 255, no_new, false, 0},
      {"write", StartResult::kOther, 255, no_new, false, 0},
      {"sync", StartResult::kOther, 255, no_new, false, 0},
      {"close", StartResult::kOther, 255, no_new, false, 0},
      {"rename", StartResult::kOther, 255, no_rename, false, 0},
      // After the rename the run is recorded: its action must start.
      {"syncdir", StartResult::kOther, 0,
       "Warning: the new next run time of %1$s may not survive a crash: Input/output error\n", true,
       1},
      // No due run decides without the lock.
      {"lock", StartResult::kOther, 255,
       "Error: Unable to lock control file %1$s\n%1$s: No locks available\n", false, 0},
      // An action that could not start gives its interval back: the old record returns.
      {"command", StartResult::kNoMemory, 255,
       "Execution of command: echo hi  failed - insufficient memory available\n"
       "/bin/sh: Resource temporarily unavailable\n",
       false, 1},
      {"command", StartResult::kTooLong, 255,
       "Execution of command: echo hi  failed - argument list exceeds 128 bytes\n"
       "/bin/sh: Resource temporarily unavailable\n",
       false, 1},
      {"command", StartResult::kOther, 255,
       "Execution of command: echo hi  failed - system error of some form\n"
       "/bin/sh: Resource temporarily unavailable\n",
       false, 1},
  };
  for (const FaultCase& c : cases) {
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    write_whole(name, kOld);
    FaultyPlatform os;
    os.fault = c.fault;
    os.start_failure = c.start_failure;
    const std::string option = "/i" + name;
    const char* args[] = {"/s", option.c_str(), "@day", "echo", "hi"};
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(c.status, run_quorvin(os, args));
    char message[1024];
    std::snprintf(message, sizeof message, c.message, name.c_str());
    EXPECT_EQ(message, os.err);
    EXPECT_EQ(c.commands, os.commands);
    const std::string content = read_whole(name);
    if (c.rewritten) {
      EXPECT_EQ(0u, content.find("@day\n$echo hi \n#0:00;")) << content;
      EXPECT_NE(kOld, content);
    } else {
      EXPECT_EQ(kOld, content);
    }
    // No temporary file stays behind, and no lock file is made.
    EXPECT_EQ(std::vector<std::string>{"day.qvn"}, dir.names());
  }
}

// The record holds either the old time or a complete new one.
bool old_or_complete(const std::string& content) {
  if (content == kOld) return true;
  const std::string lines = control_lines(content);
  return lines.rfind("@day\n$echo hi \n#0:00;", 0) == 0 &&
         std::count(lines.begin(), lines.end(), '\n') == 3 && read_result(content).has_value() &&
         content == lines + result_line(*read_result(content));
}

TEST(Faults, ARunKilledAtAnyStepLeavesAUsableSchedule) {
  for (const char* step :
       {"lock", "create", "write", "sync", "close", "rename", "syncdir", "command"}) {
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    write_whole(name, kOld);
    const pid_t child = ::fork();
    if (child == 0) {
      FaultyPlatform os;
      os.fault = step;
      os.kill_instead = true;
      const std::string option = "/i" + name;
      const char* args[] = {"/s", option.c_str(), "@day", "echo", "hi"};
      ::_exit(run_quorvin(os, args));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    SCOPED_TRACE(step);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string content = read_whole(name);
    EXPECT_TRUE(old_or_complete(content)) << content;

    // The next run is not blocked and decides from what the file holds: due when the
    // old time stayed, not due when the new one was recorded.
    BinaryCall next;
    next.args = {"/s", "/i" + name, "@day", "echo", "hi"};
    next.timeout_seconds = 20;
    EXPECT_EQ(content == kOld ? 0 : 1, run_binary(next).status);
    EXPECT_EQ(1, run_binary(next).status);
  }
}

class Load : public ::testing::Test {
 protected:
  BinaryCall call(const TempDir& dir, const std::string& name, const std::string& action) {
    BinaryCall c;
    c.args = {"/s", "/i" + dir.file(name), "@day", action};
    c.timeout_seconds = 60;
    return c;
  }
};

TEST_F(Load, AHundredRunsAtOnceRunTheActionOnceEveryTime) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const std::vector<int> statuses =
        run_binary_at_once(call(dir, "day.qvn", "echo ran >> " + dir.file("log")), 100);
    ASSERT_EQ(1, std::count(statuses.begin(), statuses.end(), 0)) << round;
    ASSERT_EQ(99, std::count(statuses.begin(), statuses.end(), 1)) << round;
    ASSERT_EQ("ran\n", read_whole(dir.file("log"))) << round;
  }
}

// With no terminal there is nobody to ask: the question is told once, the run goes ahead
// at once, holding no other run back, and input that is no terminal is never read. (A run
// that waits at a real terminal's prompt is in tests/terminal_test.cc.)
TEST_F(Load, APromptWithNoTerminalGoesAheadAtOnceAndLeavesItsInputUnread) {
  TempDir dir;
  int input[2];
  ASSERT_EQ(0, ::pipe(input));
  ASSERT_EQ(1, ::write(input[1], "n", 1));
  BinaryCall asking = call(dir, "a.qvn", "echo a >> " + dir.file("log"));
  asking.args.insert(asking.args.begin(), "/p/t30");
  asking.args.erase(asking.args.begin() + 1);  // not silent: its lines are checked
  RunningBinary a = start_binary(asking, input[0], dir.file("a.out"), dir.file("a.err"));
  // Well under the thirty seconds of the countdown it would have counted.
  EXPECT_EQ(0, finish_binary(a, 10));
  EXPECT_EQ("a\n", read_whole(dir.file("log")));
  const std::string a_err = read_whole(dir.file("a.err"));
  EXPECT_NE(std::string::npos, a_err.find("no terminal to answer")) << a_err;
  EXPECT_EQ(std::string::npos, a_err.find('\r')) << a_err;
  // Another run on the same file finds the job done.
  EXPECT_EQ(1, run_binary(call(dir, "a.qvn", "echo a >> " + dir.file("log"))).status);
  // And the input it was given is still there for whoever reads it next.
  ::close(input[1]);
  char left[4] = {};
  EXPECT_EQ(1, ::read(input[0], left, sizeof left));
  EXPECT_EQ('n', left[0]);
  ::close(input[0]);
}

TEST_F(Load, ARunKilledWhileItsActionRunsHasRecordedTheNextTime) {
  TempDir dir;
  RunningBinary run =
      start_binary(call(dir, "day.qvn", "echo started > " + dir.file("log") + "; sleep 30"), -1,
                   dir.file("out"), dir.file("err"));
  for (int i = 0; i < 300 && read_whole(dir.file("log")).empty(); ++i) ::usleep(10000);
  ASSERT_EQ("started\n", read_whole(dir.file("log")));
  ::kill(run.pid, SIGKILL);
  finish_binary(run, 10);
  BinaryCall again = call(dir, "day.qvn", "echo started > " + dir.file("log") + "; sleep 30");
  again.timeout_seconds = 10;
  EXPECT_EQ(1, run_binary(again).status);
}

}  // namespace
}  // namespace quorvin
