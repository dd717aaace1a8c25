// An environment for tests: variables, the state directory and its problem, who runs, the
// messages to the system log, and the facts of a POSIX system unless changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "tests/fake_timeline.h"

namespace quorvin {

class FakeEnvironment : public Environment, public virtual FakeTimeline {
 public:
  std::string state_dir = "/state/";
  StateDirectory::Problem state_problem = StateDirectory::kNone;
  int state_directories_made = 0;  // calls that would make the directory when missing
  std::map<std::string, std::string> environment_values;
  std::string host = "testhost";
  std::uint64_t next_random = 0x0123456789abcdefULL;
  std::vector<std::string> log;  // the messages to the system log
  // True as on POSIX systems; false for a system whose paths never begin with "/".
  bool paths_are_actions = true;
  bool ignore_case = false;

  bool environment_variable(const char* name, std::string& value) override {
    const auto found = environment_values.find(name);
    if (found == environment_values.end()) return false;
    value = found->second;
    return true;
  }
  StateDirectory state_directory() override {
    ++state_directories_made;
    return existing_state_directory();
  }
  StateDirectory existing_state_directory() override {
    StateDirectory state;
    state.problem = state_problem;
    state.path = state_dir;
    state.reason = state_problem == StateDirectory::kCannotCreate ? "Permission denied" : "";
    return state;
  }
  std::string host_name() override { return host; }
  std::uint64_t random_bits() override { return next_random++; }
  void log_message(std::string_view text) override {
    events.push_back("log");
    log.emplace_back(text);
  }
  bool absolute_paths_are_actions() const override { return paths_are_actions; }
  bool commands_ignore_case() const override { return ignore_case; }
  HelpFacts help_facts() const override {
    return {"<first time>", "<processor>", "<control files>", "<manual>"};
  }
};

}  // namespace quorvin
