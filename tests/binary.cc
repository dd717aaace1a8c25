#include "tests/binary.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "tests/temp_dir.h"

namespace quorvin {
namespace {

// Waits for `child` at most `seconds`; kills it after that. Gives the decoded status.
int wait_at_most(pid_t child, int seconds);

// A death by signal is folded into the number as a shell does: SIGKILL, 9, gives 137, the same as
// a plain exit with 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The rules of flock that the call or the tests name; empty for this machine's.
std::string lock_rules_of(const BinaryCall& call) {
  if (!call.lock_rules.empty()) return call.lock_rules;
  const char* in_force = ::getenv("QUORVIN_TEST_LOCKS");
  return in_force != nullptr ? in_force : "";
}

// The copies made for anyone, removed at the end by the process that made them.
std::vector<std::string>& copies_made() {
  static std::vector<std::string> made;
  return made;
}
pid_t copies_maker = -1;

// The shim of those rules, where every user may read it (the build tree may be closed to
// another user): copied once per test process, before the first child that preloads it.
const std::string& lock_rules_shim() {
  static const std::string copy =
      copy_for_anyone(QUORVIN_LOCK_RULES_SHIM, "quorvin-lock-rules-XXXXXX.so");
  return copy;
}

// The ELF class of a program or library: 1 for 32 bits, 2 for 64; 0 for no ELF file.
int word_size_of(const std::string& path) {
  char header[5] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ::read(fd, header, sizeof header) == sizeof header;
  if (fd >= 0) ::close(fd);
  return read && std::string_view(header, 4) ==
                     "\x7f"
                     "ELF"
             ? header[4]
             : 0;
}

// The shim of the lock rules in `env`, beside what the call preloads itself, where the call
// or the tests name rules. A program of another word size (a 64-bit /bin/sh that runs a
// 32-bit quorvin) would only say that it skips it.
void with_lock_rules(const BinaryCall& call, const std::string& program,
                     std::vector<std::string>& env) {
  const std::string rules = lock_rules_of(call);
  if (rules.empty() || word_size_of(program) != word_size_of(lock_rules_shim())) return;
  env.push_back("QUORVIN_TEST_LOCKS=" + rules);
  const std::string preload = "LD_PRELOAD=";
  for (std::string& variable : env) {
    if (variable.compare(0, preload.size(), preload) == 0) {
      variable += ":" + lock_rules_shim();
      return;
    }
  }
  env.push_back(preload + lock_rules_shim());
}

// In the parent, before a child of `call` is forked: the shim's copy is made here, once.
void prepare(const BinaryCall& call) {
  if (!lock_rules_of(call).empty()) lock_rules_shim();
}

// In the child: set up and exec; never returns.
[[noreturn]] void exec_child(const BinaryCall& call, const std::string& out_path,
                             const std::string& err_path, int input_fd = -1) {
  // A session of its own, without a terminal, as under cron: never the terminal of
  // whoever runs the tests, where a prompt would wait for keys.
  ::setsid();
  if (!call.directory.empty() && ::chdir(call.directory.c_str()) != 0) ::_exit(120);
  const int in = input_fd >= 0 ? input_fd : ::open(call.stdin_path.c_str(), O_RDONLY);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err =
      call.merge_streams ? out : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) ::_exit(121);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (call.stdout_to_closed_pipe) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) ::_exit(123);
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], 1);
  }
  // The test process may ignore some signals itself; the run starts from the defaults.
  for (int signal_number : {SIGINT, SIGQUIT, SIGPIPE, SIGHUP, SIGTERM}) {
    ::signal(signal_number, SIG_DFL);
  }
  for (int signal_number : call.ignored_signals) ::signal(signal_number, SIG_IGN);
  if (call.streams_closed) {
    ::close(1);
    ::close(2);
  }
  if (call.memory_limit_kb > 0) {
    const rlimit limit = {static_cast<rlim_t>(call.memory_limit_kb) * 1024,
                          static_cast<rlim_t>(call.memory_limit_kb) * 1024};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  if (call.no_file_may_grow) {
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  if (call.uid >= 0) {
    std::vector<gid_t> groups(call.groups.begin(), call.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(call.gid) != 0 ||
        ::setuid(call.uid) != 0) {
      ::_exit(124);
    }
  }
  const std::string program = call.binary.empty() ? binary_path() : call.binary;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  env.insert(env.end(), call.env.begin(), call.env.end());
  with_lock_rules(call, program, env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program};
  args.insert(args.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(122);
}

// Polls every 5 ms, first without any sleep, so even a limit of 0 notices a child that has already
// ended. A killed child is still reaped, but its status is dropped: a timeout gives -1, not 137.
int wait_at_most(pid_t child, int seconds) {
  for (int waited_ms = 0;; waited_ms += 5) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return decode(status);
    if (done < 0) return -1;
    if (waited_ms >= seconds * 1000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    ::usleep(5000);
  }
}

}  // namespace

std::string copy_for_anyone(const std::string& path, const std::string& name) {
  std::string made = "/tmp/" + name;
  const std::size_t stem_end = made.rfind("XXXXXX");
  if (stem_end == std::string::npos) return path;
  const int fd = ::mkstemps(made.data(), static_cast<int>(made.size() - stem_end - 6));
  if (fd < 0) return path;
  if (copies_made().empty()) {
    copies_maker = ::getpid();
    std::atexit([] {
      if (::getpid() != copies_maker) return;
      for (const std::string& copy : copies_made()) ::unlink(copy.c_str());
    });
  }
  copies_made().push_back(made);
  const std::string bytes = read_whole(path);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::fchmod(fd, 0755);
  ::close(fd);
  return made;
}

// QUORVIN_TEST_BINARY puts another build under the same tests (an older one, say, to see
// a test fail on it).
const char* binary_path() {
  // Settled at the first call in a process; an empty variable counts as unset.
  static const char* const path = [] {
    const char* chosen = ::getenv("QUORVIN_TEST_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : QUORVIN_BINARY;
  }();
  return path;
}

RunningBinary start_binary(const BinaryCall& call, int input_fd, const std::string& out_path,
                           const std::string& err_path) {
  RunningBinary run;
  run.out_path = out_path;
  run.err_path = err_path;
  prepare(call);
  run.pid = ::fork();
  if (run.pid == 0) exec_child(call, out_path, err_path, input_fd);
  return run;
}

int finish_binary(RunningBinary& run, int seconds) {
  // The value -2 means not yet reaped, and decode never gives it. Waiting again for a reaped child
  // would fail, so later calls return the stored status.
  if (run.status == -2) run.status = wait_at_most(run.pid, seconds);
  return run.status;
}

bool still_running(RunningBinary& run, int ms) {
  ::usleep(static_cast<useconds_t>(ms) * 1000);
  if (run.status != -2) return false;
  int status = 0;
  // Zero means no change yet. Otherwise this call has reaped the child, so the status is kept for
  // finish_binary.
  if (::waitpid(run.pid, &status, WNOHANG) == 0) return true;
  run.status = decode(status);
  return false;
}

BinaryResult run_binary(const BinaryCall& call) {
  TempDir capture;
  const std::string out_path = capture.file("out"), err_path = capture.file("err");
  prepare(call);
  const pid_t child = ::fork();
  if (child == 0) exec_child(call, out_path, err_path);
  BinaryResult result;
  result.status = wait_at_most(child, call.timeout_seconds);
  result.out = read_whole(out_path);
  if (!call.merge_streams) result.err = read_whole(err_path);
  return result;
}

std::vector<int> run_binary_at_once(const BinaryCall& call, int count) {
  TempDir capture;
  int gate[2];
  prepare(call);
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      // Every child waits here until the parent opens the gate for all at once.
      while (::read(gate[0], &byte, 1) < 0) {
      }
      ::close(gate[0]);
      const std::string n = std::to_string(i);
      exec_child(call, capture.file("out" + n), capture.file("err" + n));
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (pid_t child : children) statuses.push_back(wait_at_most(child, call.timeout_seconds));
  return statuses;
}

}  // namespace quorvin
