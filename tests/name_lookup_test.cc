// The lookup of a host name in a process of its own: which hosts need one, and what the
// process is to the run that starts it. The test binary is linked with
// tests/hung_names.cc: a name under .example never resolves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/name_lookup_posix.h"

namespace quorvin {
namespace {

TEST(NameLookup, OnlyANumericHostGoesWithoutOne) {
  for (const char* numeric : {"127.0.0.1", "127.1", "[::1]", "[fe80::1%25eth0]"}) {
    EXPECT_TRUE(is_numeric_host(numeric)) << numeric;
  }
  for (const char* name : {"localhost", "stale-member.example", "deadbeef", "1.2.3.4.example",
                           "[::1", "[localhost]", ""}) {
    EXPECT_FALSE(is_numeric_host(name)) << name;
  }
}

// The child of `parent`, waited for up to two seconds; -1 when none came.
pid_t child_of(pid_t parent) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "pid (command) state ppid ...": the command may hold spaces and parentheses.
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long long ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %lld", &state, &ppid) == 2 && ppid == parent) {
        return static_cast<pid_t>(std::stoll(name));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

extern "C" void run_handler(int) {}

// A run waiting for a name that never resolves, with handlers of its own for SIGUSR1 and
// SIGTERM; it ends with the kind of lookup it got.
pid_t start_waiting_run() {
  const pid_t run = ::fork();
  if (run == 0) {
    struct sigaction handled = {};
    handled.sa_handler = run_handler;
    ::sigaction(SIGUSR1, &handled, nullptr);
    ::sigaction(SIGTERM, &handled, nullptr);
    ::_exit(look_up_name("stale-member.example", 10000).kind);
  }
  return run;
}

TEST(NameLookup, TheLookupPrintsNothingTakesNoHandlerOfTheRunsAndEndsWithTheRun) {
  // Orphans of the runs below come to this process, which can then tell how they ended.
  ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
  {
    SCOPED_TRACE("a signal the run handles");
    const pid_t run = start_waiting_run();
    ASSERT_GT(run, 0);
    const pid_t lookup = child_of(run);
    ASSERT_GT(lookup, 0);
    for (const char* stream : {"0", "1", "2"}) {
      EXPECT_EQ("/dev/null",
                std::filesystem::read_symlink("/proc/" + std::to_string(lookup) + "/fd/" + stream))
          << stream;
    }
    // Ended by it as any process is, and the run hears of that at once.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(lookup, SIGUSR1));
    int status = 0;
    ASSERT_EQ(run, ::waitpid(run, &status, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(NameLookup::kFailed, WEXITSTATUS(status));
  }
  {
    SCOPED_TRACE("the run killed");
    const pid_t run = start_waiting_run();
    ASSERT_GT(run, 0);
    const pid_t lookup = child_of(run);
    ASSERT_GT(lookup, 0);
    ASSERT_EQ(0, ::kill(run, SIGKILL));
    int status = 0;
    ASSERT_EQ(run, ::waitpid(run, &status, 0));
    // Not left waiting for the name server (twenty seconds here): killed with the run.
    ASSERT_EQ(lookup, ::waitpid(lookup, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace quorvin
