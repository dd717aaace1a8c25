// Whole-process timings of quorvin against its alternatives, printed as ratios.
//
//   process_bench <quorvin binary> <floor binary> <list floor> [runs]
//   process_bench --wine <wine> <quorvin.exe> <floor.exe> <empty.exe> [runs]
//
// 1. a call that is not due against the floor: a plain C program that makes exactly the
//    reads a not-due call must make (the clock, the zone file, the control file, and the
//    directory of control files for a call without /i) and one conversion; both against
//    /bin/true as well;
// 2. the same against a hand-made stamp-file script for @day;
// 3. catch-up: @min whose next time is 0:00 on 2 January 1970 (1971 with leap seconds)
//    against one due a minute ago: with TZ unset, Europe/Berlin, a slim Berlin file built
//    here with zic, a rule string, leap seconds (right/UTC), and Berlin with the clock in
//    2040, past the table of the installed files;
// 4. the processor time of a 5-second countdown with standard input at end of input;
// 5. with --etcd, a not-due call on an etcd record (bench_etcd);
// 6. --list of 1, 100 and 10,000 files against a listing in plain C (bench/list_floor.c).
//
// Under wine (its server kept running by the caller, so that every call finds it warm):
// the not-due call against the Windows floor, that floor against an empty program, and the
// catch-up of a @min backlog from 1971 against one minute, with TZ unset (Windows' own
// zone) and with a rule string in TZ.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
    // No terminal, as under cron: a prompt has no key to wait for.
    ::setsid();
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

// A directory for control files, as quorvin makes it: the user's own, closed to others.
void make_private_directory(const std::string& path) {
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void write_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

// The "#" line of the minute before `now` (0: the real clock) in the zone TZ names.
std::string control_line_minute_ago(const std::string& zone, time_t now) {
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  const time_t then = (now != 0 ? now : ::time(nullptr)) - 60;
  struct tm local;
  ::localtime_r(&then, &local);
  ::unsetenv("TZ");
  ::tzset();
  char line[64];
  std::snprintf(line, sizeof line, "#%d:%02d;%d/%d/%d\n", local.tm_hour, local.tm_min,
                local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  return line;
}

struct CatchUpCase {
  std::string title;
  std::string zone;  // TZ, or empty to leave it unset
  std::string from;  // the "#" line of the backlog
  time_t clock;      // the moment of the runs; 0 for the real clock
};

// The Windows name of a file here: wine's Z: is the Unix root.
std::string windows_name(const std::string& path) {
  std::string name = "Z:" + path;
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

int bench_under_wine(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s --wine <wine> <quorvin.exe> <floor.exe> <empty.exe> [runs]\n",
                 argv[0]);
    return 2;
  }
  const std::string wine = argv[2], quorvin = argv[3], floor = argv[4], empty = argv[5];
  const int runs = argc > 6 ? std::atoi(argv[6]) : 100;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "WINEDEBUG=-all"};
  for (const char* name : {"HOME", "WINEPREFIX", "WINESERVER", "WINELOADER"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  ::unsetenv("TZ");
  ::tzset();

  const std::string not_due = windows_name(work_dir + "/notdue.qvn");
  write_file(work_dir + "/notdue.qvn", "@day\n$\n#0:00;1/1/2099\n");
  const Command quorvin_not_due{{wine, quorvin, "/s", "/i" + not_due, "@day"}, env, nullptr};
  const Command floor_not_due{{wine, floor, not_due}, env, nullptr};
  const Command empty_program{{wine, empty}, env, nullptr};
  compare("wine 1. not-due quorvin.exe / the same work in plain C", quorvin_not_due, floor_not_due,
          runs, 1.1);
  compare("       plain C floor / an empty program", floor_not_due, empty_program, runs, 0);

  // Unset, TZ leaves the zone to Windows; a rule string in TZ replaces it.
  const std::string backlog = work_dir + "/backlog.qvn", recent = work_dir + "/recent.qvn";
  for (const char* zone : {static_cast<const char*>(nullptr), "TZ=CET-1CEST,M3.5.0,M10.5.0/3"}) {
    std::vector<std::string> zone_env = env;
    if (zone) zone_env.push_back(zone);
    if (zone)
      ::setenv("TZ", zone + 3, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    const Command far{{wine, quorvin, "/s", "/i" + windows_name(backlog), "@min"}, zone_env, [&] {
                        write_file(backlog, "@min\n$\n#0:00;1/1/1971\n");
                      }};
    const Command near{
        {wine, quorvin, "/s", "/i" + windows_name(recent), "@min"}, zone_env, [&] {
          write_file(recent,
                     "@min\n$\n" + control_line_minute_ago(zone ? zone + 3 : "/etc/localtime", 0));
        }};
    const std::string title = std::string("wine 2. catch-up from 1971 / one minute ago, TZ ") +
                              (zone ? "a rule" : "unset");
    compare(title.c_str(), far, near, runs, 1.5);
  }
  return 0;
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
  char pattern[] = "/tmp/quorvin-bench-XXXXXX";
  work_dir = ::mkdtemp(pattern);
  const std::string cleanup = "rm -rf '" + work_dir + "'";
  if (argc > 1 && std::string(argv[1]) == "--wine") {
    const int status = bench_under_wine(argc, argv);
    return std::system(cleanup.c_str()) == 0 ? status : 1;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <quorvin binary> <floor binary> <list floor> [runs]\n",
                 argv[0]);
    return 2;
  }
  const std::string quorvin = argv[1];
  const std::string floor = argv[2];
  const std::string list_floor = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 2000;
  const std::string home = "HOME=" + work_dir;
  const std::string path = "PATH=/usr/bin:/bin";

  // 1. Not due: the control file holds a time in the future.
  const std::string not_due = work_dir + "/notdue.qvn";
  write_file(not_due, "@day\n$\n#0:00;1/1/9000\n");
  const Command quorvin_not_due{{quorvin, "/s", "/i" + not_due, "@day"}, {home, path}, nullptr};
  const Command bin_true{{"/bin/true"}, {home, path}, nullptr};
  const Command floor_not_due{{floor, not_due}, {home, path}, nullptr};
  compare("1. not-due call / the floor: its reads in plain C", quorvin_not_due, floor_not_due, runs,
          1.05);
  // The call of a login script, without /i: one look at the directory for control files.
  const std::string state = work_dir + "/.local/state/quorvin";
  make_private_directory(state);
  write_file(state + "/day.qvn", "@day\n$\n#0:00;1/1/9000\n");
  const Command quorvin_default{{quorvin, "/s", "@day"}, {home, path}, nullptr};
  const Command floor_default{{floor, state + "/day.qvn", state}, {home, path}, nullptr};
  compare("   the same in the directory for control files / its floor", quorvin_default,
          floor_default, runs, 1.05);
  compare("   not-due call / /bin/true", quorvin_not_due, bin_true, runs, 0);
  compare("   floor / /bin/true", floor_not_due, bin_true, runs, 0);

  // 2. The usual hand-made alternative for @day: a stamp file holding today's date.
  const std::string stamp = work_dir + "/stamp";
  const std::string script =
      "stamp=\"$1\"; today=$(date +%Y-%m-%d); "
      "[ \"$(cat \"$stamp\" 2>/dev/null)\" = \"$today\" ] && exit 1; "
      "echo \"$today\" > \"$stamp\"; exit 0";
  const Command shell_stamp{{"/bin/sh", "-c", script, "sh", stamp}, {home, path}, nullptr};
  run_once(shell_stamp);  // the first call writes today's stamp; every later one is not due
  compare("2. not-due call / shell stamp-file script", quorvin_not_due, shell_stamp, runs / 4, 0);

  // 3. Catch-up: decades of minutes against one minute.
  const std::string backlog = work_dir + "/backlog.qvn";
  const std::string recent = work_dir + "/recent.qvn";
  const std::string slim = work_dir + "/zones/Test/Berlin";
  const std::string zic = "/usr/sbin/zic -b slim -d '" + work_dir + "/zones' '" +
                          QUORVIN_TEST_ZONES "/berlin.zi' 2>/dev/null";
  const bool have_slim = std::system(zic.c_str()) == 0;
  const std::string since_1970 = "#0:00;2/1/1970\n";
  std::vector<CatchUpCase> cases = {
      {"TZ unset", "", since_1970, 0},
      {"TZ=Europe/Berlin", "Europe/Berlin", since_1970, 0},
      {"TZ=CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", since_1970, 0},
      {"TZ=right/UTC (leap seconds), from 1971", "right/UTC", "#0:00;2/1/1971\n", 0},
      {"TZ=Europe/Berlin, clock in 2040", "Europe/Berlin", since_1970, 2218579200},
  };
  if (have_slim) cases.push_back({"TZ=a slim Berlin file built by zic", slim, since_1970, 0});
  for (const CatchUpCase& c : cases) {
    std::vector<std::string> env = {home, path};
    if (!c.zone.empty()) env.push_back("TZ=" + c.zone);
    if (c.clock != 0) {
      env.push_back("LD_PRELOAD=" FIXED_CLOCK);
      env.push_back("QUORVIN_TEST_NOW=" + std::to_string(c.clock));
    }
    const std::string minute_ago =
        control_line_minute_ago(c.zone.empty() ? "/etc/localtime" : c.zone, c.clock);
    const Command far{{quorvin, "/s", "/i" + backlog, "@min"}, env, [&] {
                        write_file(backlog, "@min\n$\n" + c.from);
                      }};
    const Command near{{quorvin, "/s", "/i" + recent, "@min"}, env, [&] {
                         write_file(recent, "@min\n$\n" + minute_ago);
                       }};
    const std::string title = "3. catch-up / one minute ago, " + c.title;
    compare(title.c_str(), far, near, runs / 4, 1.5);
  }

  // 4. The countdown with nothing to read.
  const Command countdown{
      {quorvin, "/s/r/p/t5", "/i" + work_dir + "/prompt.qvn", "@day"}, {home, path}, nullptr};
  double cpu_ms = 0;
  const double wall_us = run_once(countdown, &cpu_ms);
  std::printf("%-58s %8.1f ms of processor time in %.1f s   (goal < 20 ms: %s)\n",
              "4. 5-second countdown, no terminal", cpu_ms, wall_us / 1e6,
              cpu_ms < 20 ? "met" : "MISSED");

  // 6. --list against a listing in plain C, of directories of 1, 100 and 10,000 control
  //    files of jobs that are waiting.
  for (const int files : {1, 100, 10000}) {
    const std::string base = work_dir + "/list" + std::to_string(files);
    const std::string directory = base + "/quorvin";
    make_private_directory(directory);
    for (int i = 1; i <= files; ++i) {
      const std::string job = std::to_string(i) + "min";
      write_file(directory + "/" + job + ".qvn",
                 "@" + job + "\n$echo job " + std::to_string(i) + " \n#0:00;1/1/9000\n");
    }
    const Command list{{quorvin, "--list"}, {"XDG_STATE_HOME=" + base, path}, nullptr};
    const Command plain{{list_floor, directory}, {path}, nullptr};
    const std::string title = "6. --list of " + std::to_string(files) + " files / in plain C";
    compare(title.c_str(), list, plain, files < 10000 ? runs / 4 : runs / 100 + 5,
            files == 10000 ? 1.3 : 0);
  }

  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
