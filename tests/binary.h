// Runs the built quorvin binary as a child process, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace quorvin {

struct BinaryResult {
  int status = -1;  // the exit status, or 128 + signal
  std::string out, err;
};

struct BinaryCall {
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", added to a clean environment
  std::string directory;         // to run in; empty for the current one
  std::string stdin_path = "/dev/null";
  bool merge_streams = false;  // standard error into the standard output
};

BinaryResult run_binary(const BinaryCall& call);

// Starts `count` runs of the same call at one moment and waits for all; gives their
// statuses.
std::vector<int> run_binary_at_once(const BinaryCall& call, int count);

const char* binary_path();

}  // namespace quorvin
