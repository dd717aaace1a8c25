// Runs the built quorvin binary as a child process, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvin {

struct BinaryResult {
  int status = -1;  // the exit status, or 128 + signal
  std::string out, err;
};

struct BinaryCall {
  std::string binary;  // the program to run; empty for the quorvin under test
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", added to a clean environment
  std::string directory;         // to run in; empty for the current one
  std::string stdin_path = "/dev/null";
  bool merge_streams = false;  // standard error into the standard output
  int timeout_seconds = 60;    // then the run is killed and its status is -1
  // As another user (root only): the uid, its group and more groups; -1 for this user.
  int uid = -1;
  int gid = -1;
  std::vector<int> groups;
  std::vector<int> ignored_signals;    // ignored when quorvin starts, as a caller may leave them
  bool stdout_to_closed_pipe = false;  // standard output a pipe whose reader is gone
  bool no_file_may_grow = false;       // as under "ulimit -f 0"
  long memory_limit_kb = 0;            // as under "ulimit -v"; 0 for none
  bool streams_closed = false;         // standard output and error closed, as by ">&- 2>&-"
  // The rules of flock for the run, preloaded: "nfs" or "none" (see lock_rules.h); empty
  // for those the tests run under (QUORVIN_TEST_LOCKS).
  std::string lock_rules;
};

// A user id and group ids with no one on this machine, for runs as "another user".
inline constexpr int kOtherUser = 43210;
inline constexpr int kOtherGroup = 43211;
inline constexpr int kSharedGroup = 43212;

BinaryResult run_binary(const BinaryCall& call);

// Starts `count` runs of the same call at one moment and waits for all; gives their
// statuses.
std::vector<int> run_binary_at_once(const BinaryCall& call, int count);

// A run left going: started with standard input from `input_fd` (kept by the caller) and
// its streams in files.
struct RunningBinary {
  pid_t pid = -1;
  std::string out_path, err_path;
  int status = -2;  // once it has ended
};
RunningBinary start_binary(const BinaryCall& call, int input_fd, const std::string& out_path,
                           const std::string& err_path);
// Waits for it at most `seconds` (then kills it, -1); gives the status.
int finish_binary(RunningBinary& run, int seconds);
// True when it is still going after `ms`.
bool still_running(RunningBinary& run, int ms);

const char* binary_path();

// A copy of the file at `path` that every user may read and run, made under /tmp with
// `name`, whose "XXXXXX" becomes a name of its own (never a file or a link that someone
// else put there); removed at the end by the process that made it. `path` itself where no
// copy can be made.
std::string copy_for_anyone(const std::string& path, const std::string& name);

}  // namespace quorvin
