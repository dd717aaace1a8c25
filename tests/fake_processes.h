// Processes for tests: a record of the commands asked for, and how each is to end.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "tests/fake_timeline.h"

namespace quorvin {

class FakeProcesses : public Processes, public virtual FakeTimeline {
 public:
  std::vector<std::string> commands;
  StartResult command_result = StartResult::kRan;
  std::function<void()> on_command;  // what happens while the command runs
  int command_status = 0;            // the action's own status when it ran
  std::string command_signal;        // and the signal that ended it, if one did
  std::int64_t command_ms = 0;       // how long it runs on the steady clock

  long long pid = 4242;
  std::vector<long long> live_processes = {4242};

  StartResult run_command_line(const std::string& command_line, CommandEnd& end,
                               std::string& reason) override {
    events.push_back("command");
    commands.push_back(command_line);
    if (on_command) on_command();
    now_ms += command_ms;
    end.exit_status = command_status;
    end.signal = command_signal;
    if (command_result != StartResult::kRan) reason = "/bin/sh: Resource temporarily unavailable";
    return command_result;
  }
  void end_by_signal(const std::string& name) override { events.push_back("end by " + name); }
  const char* processor_status_meaning(int exit_status) const override {
    return exit_status == 127 ? "the command was not found" : nullptr;
  }
  long long process_id() override { return pid; }
  bool process_alive(long long id) override {
    return std::find(live_processes.begin(), live_processes.end(), id) != live_processes.end();
  }
};

}  // namespace quorvin
