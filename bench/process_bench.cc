// Whole-process timings of quorvin against its alternatives, printed as ratios.
//
//   process_bench <quorvin binary> <floor binary> [runs]
//
// 1. a call that is not due against /bin/true, beside the floor: a plain C program that
//    does only the work every not-due call needs (clock, local time, one file, one
//    conversion);
// 2. the same against a hand-made stamp-file script for @day;
// 3. catch-up: @min whose next time is 0:00 on 2 January 1970 against one due a minute
//    ago, with TZ unset and with TZ=Europe/Berlin;
// 4. the processor time of a 5-second countdown with standard input at end of input;
// 5. with --etcd, a not-due call on an etcd record (bench_etcd).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string work_dir;

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::function<void()> before;  // untimed set-up before each run
};

// Runs the command once; gives wall-clock microseconds, and the child's processor time.
double run_once(const Command& command, double* cpu_ms = nullptr) {
  if (command.before) command.before();
  std::vector<char*> argv, envp;
  std::vector<std::string> args = command.argv, env = command.env;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(null_out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  ::wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (cpu_ms) {
    *cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs both commands `runs` times, interleaved so that drift hits both alike.
void compare(const char* title, const Command& a, const Command& b, int runs, double goal) {
  std::vector<double> times_a, times_b;
  for (int i = 0; i < 20; ++i) run_once(a), run_once(b);  // warm caches
  for (int i = 0; i < runs; ++i) {
    times_a.push_back(run_once(a));
    times_b.push_back(run_once(b));
  }
  const double ma = median(times_a), mb = median(times_b);
  std::printf("%-58s %8.1f us / %8.1f us = %5.2f", title, ma, mb, ma / mb);
  if (goal > 0) std::printf("   (goal <= %.2f: %s)", goal, ma / mb <= goal ? "met" : "MISSED");
  std::printf("\n");
}

void write_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

std::string control_line_minute_ago() {
  const time_t then = ::time(nullptr) - 60;
  struct tm local;
  ::localtime_r(&then, &local);
  char line[64];
  std::snprintf(line, sizeof line, "#%d:%02d;%d/%d/%d\n", local.tm_hour, local.tm_min,
                local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  return line;
}

}  // namespace

// 5. A not-due call on an etcd record against the floor (the same read in plain C with
//    libcurl) and against etcdctl get of the key.
//   process_bench --etcd <quorvin> <etcd floor> <endpoints> <key> <key in base64> [runs]
int bench_etcd(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s --etcd <quorvin> <etcd floor> <endpoints> <key> <key in base64> "
                 "[runs]\n",
                 argv[0]);
    return 2;
  }
  const std::string quorvin = argv[2], floor = argv[3], endpoints = argv[4], key = argv[5];
  const int runs = argc > 7 ? std::atoi(argv[7]) : 500;
  const std::string first = endpoints.substr(0, endpoints.find(','));
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  const Command not_due{{quorvin, "/s", "/ietcd://" + endpoints + "/" + key, "@day"}, env, {}};
  const Command plain{{floor, "http://" + first, argv[6]}, env, {}};
  const Command etcdctl{{"/usr/bin/etcdctl", "--endpoints=" + endpoints, "get", key}, env, {}};
  if (run_once(not_due) < 0) return 1;
  compare("5. not-due call on an etcd record / the read in C with libcurl", not_due, plain, runs,
          1.2);
  compare("   not-due call on an etcd record / etcdctl get", not_due, etcdctl, runs / 4, 0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--etcd") return bench_etcd(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <quorvin binary> <floor binary> [runs]\n", argv[0]);
    return 2;
  }
  const std::string quorvin = argv[1];
  const std::string floor = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 2000;
  char pattern[] = "/tmp/quorvin-bench-XXXXXX";
  work_dir = ::mkdtemp(pattern);
  const std::string home = "HOME=" + work_dir;
  const std::string path = "PATH=/usr/bin:/bin";

  // 1. Not due: the control file holds a time in the future.
  const std::string not_due = work_dir + "/notdue.qvn";
  write_file(not_due, "@day\n$\n#0:00;1/1/9000\n");
  const Command quorvin_not_due{{quorvin, "/s", "/i" + not_due, "@day"}, {home, path}, nullptr};
  const Command bin_true{{"/bin/true"}, {home, path}, nullptr};
  compare("1. not-due call / /bin/true", quorvin_not_due, bin_true, runs, 1.1);
  const Command floor_not_due{{floor, not_due}, {home, path}, nullptr};
  compare("   floor: the same work in plain C / /bin/true", floor_not_due, bin_true, runs, 0);

  // 2. The usual hand-made alternative for @day: a stamp file holding today's date.
  const std::string stamp = work_dir + "/stamp";
  const std::string script =
      "stamp=\"$1\"; today=$(date +%Y-%m-%d); "
      "[ \"$(cat \"$stamp\" 2>/dev/null)\" = \"$today\" ] && exit 1; "
      "echo \"$today\" > \"$stamp\"; exit 0";
  const Command shell_stamp{{"/bin/sh", "-c", script, "sh", stamp}, {home, path}, nullptr};
  run_once(shell_stamp);  // the first call writes today's stamp; every later one is not due
  compare("2. not-due call / shell stamp-file script", quorvin_not_due, shell_stamp, runs / 4, 0);

  // 3. Catch-up: 56 years of minutes against one minute.
  const std::string backlog = work_dir + "/backlog.qvn";
  const std::string recent = work_dir + "/recent.qvn";
  for (const char* zone : {static_cast<const char*>(nullptr), "TZ=Europe/Berlin"}) {
    std::vector<std::string> env = {home, path};
    if (zone) env.push_back(zone);
    if (zone)
      ::setenv("TZ", zone + 3, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    const Command far{{quorvin, "/s", "/i" + backlog, "@min"}, env, [&] {
                        write_file(backlog, "@min\n$\n#0:00;2/1/1970\n");
                      }};
    const Command near{{quorvin, "/s", "/i" + recent, "@min"}, env, [&] {
                         write_file(recent, "@min\n$\n" + control_line_minute_ago());
                       }};
    const std::string title =
        std::string("3. catch-up 1970 / one minute ago, TZ ") + (zone ? zone + 3 : "unset");
    compare(title.c_str(), far, near, runs / 4, 1.5);
  }

  // 4. The countdown with nothing to read.
  const Command countdown{
      {quorvin, "/s/r/p/t5", "/i" + work_dir + "/prompt.qvn", "@day"}, {home, path}, nullptr};
  double cpu_ms = 0;
  const double wall_us = run_once(countdown, &cpu_ms);
  std::printf("%-58s %8.1f ms of processor time in %.1f s   (goal < 20 ms: %s)\n",
              "4. 5-second countdown, input at its end", cpu_ms, wall_us / 1e6,
              cpu_ms < 20 ? "met" : "MISSED");

  std::string cleanup = "rm -rf '" + work_dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
