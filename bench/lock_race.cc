// Runs racing for one control file while a cleaner removes and makes anew the lock file a
// lock beside it would use. For each simulated minute, `racers` runs of an `@min` job
// start at once with the clock at that minute, and at most one of them may run the
// action. Prints how many minutes had two actions or more (there must be none) and how
// many had none, and fails when any minute had two.
//   lock_race <quorvin> [minutes] [racers]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A child that removes `<name>.lock` and makes it again, as fast as it can, until killed.
pid_t start_cleaner(const std::string& lock) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      ::unlink(lock.c_str());
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  return child;
}

// The lines of the action's log, which is emptied.
int take_lines(const std::string& log) {
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  in.close();
  std::ofstream(log, std::ios::trunc).close();
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lock_race <quorvin> [minutes] [racers]\n");
    return 2;
  }
  const std::string quorvin = argv[1];
  const long minutes = argc > 2 ? std::atol(argv[2]) : 10000;
  const int racers = argc > 3 ? std::atoi(argv[3]) : 20;
  char pattern[] = "/tmp/quorvin-race-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string dir = pattern;
  const std::string name = dir + "/race.qvn", log = dir + "/log";
  const std::string action = "echo ran >> " + log;
  const std::string control = "/i" + name;
  std::vector<char*> args = {const_cast<char*>(quorvin.c_str()), const_cast<char*>("/s"),
                             const_cast<char*>(control.c_str()), const_cast<char*>("@min"),
                             const_cast<char*>(action.c_str()),  nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  const pid_t cleaner = start_cleaner(name + ".lock");
  // 2026-01-01 00:00:30 UTC, and a minute on each round.
  constexpr long long kStart = 1767225630;
  long two_or_more = 0, none = 0;
  std::map<int, long> statuses;
  for (long minute = 0; minute < minutes; ++minute) {
    const std::string now = "QUORVIN_TEST_NOW=" + std::to_string(kStart + 60 * minute);
    std::vector<std::string> env_text = {now, "LD_PRELOAD=" FIXED_CLOCK, "TZ=UTC0", "HOME=" + dir,
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (std::string& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<pid_t> runs;
    for (int i = 0; i < racers; ++i) {
      pid_t pid;
      if (posix_spawn(&pid, quorvin.c_str(), &quiet, nullptr, args.data(), env.data()) == 0) {
        runs.push_back(pid);
      }
    }
    for (const pid_t pid : runs) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ++statuses[WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)];
    }
    const int actions = take_lines(log);
    if (actions >= 2) {
      ++two_or_more;
      std::printf("minute %ld: %d actions\n", minute, actions);
    }
    if (actions == 0) ++none;
  }
  ::kill(cleaner, SIGKILL);
  ::waitpid(cleaner, nullptr, 0);
  std::printf("%ld minutes, %d runs at once each, a lock file removed and made anew in a loop:\n",
              minutes, racers);
  std::printf("  %ld minutes with two actions or more, %ld with none; run statuses:", two_or_more,
              none);
  for (const auto& [status, count] : statuses) std::printf(" %d: %ld", status, count);
  std::printf("\n");
  std::filesystem::remove_all(dir);
  return two_or_more == 0 ? 0 : 1;
}
