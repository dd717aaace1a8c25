// What the tests of runs under a hostile or unlucky user share: a record that is due and the
// call of quorvin on it.
#pragma once

#include <string>
#include <vector>

#include "tests/binary.h"

namespace quorvin {

// A record for @day and the action words, due since 2024.
inline std::string due_record(const std::vector<std::string>& action) {
  std::string record = "@day\n$";
  for (const std::string& word : action) record += word + " ";
  return record + "\n#0:00;1/1/2024\n";
}

inline BinaryCall quorvin_call(const std::string& control_file, std::vector<std::string> action) {
  BinaryCall call;
  call.args = {"/s", "/i" + control_file, "@day"};
  call.args.insert(call.args.end(), action.begin(), action.end());
  call.timeout_seconds = 30;
  return call;
}

}  // namespace quorvin
