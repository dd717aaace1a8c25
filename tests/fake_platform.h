// An in-memory platform for tests: a settable clock, files in a map, scripted keys and a
// record of what the run asked for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvin {

class FakePlatform : public Platform {
 public:
  // Output, as the run wrote it.
  std::string out, err, console;
  // Every stream in one transcript, in the order written: "out:", "err:", "con:" pieces.
  std::string transcript;

  // The clock in milliseconds; key_waiting moves it on by 100 ms per empty poll.
  std::int64_t now_ms = 0;
  std::string state_dir = "/state/";
  std::map<std::string, std::string> files;

  // A step of the file replacement to fail: "create", "write", "sync", "close", "rename",
  // "syncdir", "remove"; empty for none. It fails with `fail_reason`.
  std::string fail_step;
  std::string fail_reason = "Input/output error";

  std::vector<std::string> commands;
  StartResult command_result = StartResult::kRan;
  std::function<void()> on_command;  // what happens while the command runs

  std::vector<std::string> events;  // "lock <path>", "unlock", "begin_prompt", ...
  // The steps of each file replacement: "create <path>", "write", "sync", "close",
  // "rename <path>", "syncdir <path>".
  std::vector<std::string> file_steps;

  // Keys with the time (ms) from which each is waiting.
  std::deque<std::pair<std::int64_t, int>> keys;
  std::function<void()> on_poll;
  int polls = 0;

  void set_local_time(int year, int month, int day, int hour, int minute, int second = 0);

  void write_out(std::string_view text) override {
    out.append(text);
    transcript += "out:";
    transcript.append(text);
  }
  void write_err(std::string_view text) override {
    err.append(text);
    transcript += "err:";
    transcript.append(text);
  }
  void flush() override { events.push_back("flush"); }

  std::time_t now() override { return static_cast<std::time_t>(now_ms / 1000); }
  // The zone: the process's TZ, as the real platform reads it, unless one is set here.
  std::optional<ZoneDescription> zone;
  ZoneDescription local_zone() override { return zone ? *zone : real_.local_zone(); }

  StateDirectory state_directory() override {
    ++state_directories_made;
    return existing_state_directory();
  }
  int state_directories_made = 0;  // calls that would make the directory when missing
  StateDirectory existing_state_directory() override {
    StateDirectory state;
    state.problem = state_problem;
    state.path = state_dir;
    state.reason = state_problem == StateDirectory::kCannotCreate ? "Permission denied" : "";
    return state;
  }
  StateDirectory::Problem state_problem = StateDirectory::kNone;

  // Files whose reading fails, with the reason.
  std::map<std::string, std::string> unreadable;
  ReadResult read_file(const std::string& path, std::size_t limit, std::string& content,
                       std::string& reason) override {
    std::optional<std::time_t> ignored;
    return read_file_and_time(path, limit, content, reason, ignored);
  }
  // When each file was last written; files not named here cannot tell.
  std::map<std::string, std::time_t> modified;
  ReadResult read_file_and_time(const std::string& path, std::size_t limit, std::string& content,
                                std::string& reason, std::optional<std::time_t>& written) override {
    events.push_back("read " + path);
    if (modified.count(path) != 0) written = modified[path];
    content.clear();
    if (unreadable.count(path) != 0) {
      reason = unreadable[path];
      return ReadResult::kFailed;
    }
    if (files.count(path) == 0) return ReadResult::kAbsent;
    if (files[path].size() > limit) {
      reason = "file too large";
      return ReadResult::kFailed;
    }
    content = files[path];
    return ReadResult::kRead;
  }

  // The files directly in `path` and the directories their longer names imply.
  std::map<std::string, std::string> unlistable;  // directories whose listing fails
  ReadResult list_directory(const std::string& path, std::vector<std::string>& names,
                            std::string& reason) override {
    events.push_back("list " + path);
    names.clear();
    if (unlistable.count(path) != 0) {
      reason = unlistable[path];
      return ReadResult::kFailed;
    }
    auto add = [&](const std::string& file) {
      if (file.size() <= path.size() || file.compare(0, path.size(), path) != 0) return;
      const std::string rest = file.substr(path.size());
      const std::string name = rest.substr(0, rest.find('/'));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const auto& [file, content] : files) add(file);
    for (const auto& [file, reason_given] : unreadable) add(file);
    // Backwards, so that no caller can depend on the order.
    std::reverse(names.begin(), names.end());
    return names.empty() ? ReadResult::kAbsent : ReadResult::kRead;
  }
  // Directories that are not there.
  std::set<std::string> missing_directories;
  bool directory_present(const std::string& path, std::string& directory,
                         std::string& reason) override {
    directory = path.substr(0, path.rfind('/'));
    if (missing_directories.count(directory) == 0) return true;
    reason = "No such file or directory";
    return false;
  }

  // Files the user may not write.
  std::vector<std::string> write_protected;
  Replacement plan_replacement(const std::string& path) override {
    Replacement plan;
    plan.allowed =
        std::find(write_protected.begin(), write_protected.end(), path) == write_protected.end();
    if (!plan.allowed) plan.reason = "Permission denied";
    return plan;
  }
  int create_new(const std::string& path, const Replacement&, std::string& reason) override {
    file_steps.push_back("create " + path);
    if (failing("create", reason)) return -1;
    files[path] = "";
    handles_.push_back(path);
    return static_cast<int>(handles_.size() - 1);
  }
  bool write_all(int handle, std::string_view data, std::string& reason) override {
    file_steps.push_back("write");
    if (failing("write", reason)) return false;
    files[handles_.at(handle)].append(data);
    return true;
  }
  bool sync_file(int, std::string& reason) override {
    file_steps.push_back("sync");
    return !failing("sync", reason);
  }
  bool close_file(int, std::string& reason) override {
    file_steps.push_back("close");
    return !failing("close", reason);
  }
  bool rename_file(const std::string& from, const std::string& to, std::string& reason) override {
    file_steps.push_back("rename " + to);
    if (failing("rename", reason) || files.count(from) == 0) return false;
    files[to] = files[from];
    files.erase(from);
    events.push_back("rename " + to);
    return true;
  }
  bool sync_directory_of(const std::string& path, std::string& reason) override {
    file_steps.push_back("syncdir " + path);
    return !failing("syncdir", reason);
  }
  bool remove_file(const std::string& path, std::string& reason) override {
    if (failing("remove", reason)) return false;
    if (files.erase(path) != 0) events.push_back("remove " + path);
    return true;
  }

  // What the tries for the lock give, in order; then it is free. kFailed comes with
  // "Permission denied".
  std::deque<LockResult> lock_results;
  std::function<void()> on_lock;  // what another run does while this one waits
  LockResult try_lock(const std::string& path, int& handle, std::string& where,
                      std::string& reason) override {
    events.push_back("lock " + path);
    where = path;
    if (on_lock) on_lock();
    LockResult result = LockResult::kLocked;
    if (!lock_results.empty()) {
      result = lock_results.front();
      lock_results.pop_front();
    }
    if (result == LockResult::kFailed) reason = "Permission denied";
    if (result == LockResult::kLocked) handle = 7;
    return result;
  }
  // Set: the control file is found replaced at the commit, with this reason.
  std::string lock_lost;
  bool lock_still_held(const std::string&, int, std::string& reason) override {
    reason = lock_lost;
    return lock_lost.empty();
  }
  void release_lock(int handle) override {
    if (handle >= 0) events.push_back("unlock");
  }
  std::int64_t steady_ms() override { return now_ms; }
  void sleep_ms(int ms) override { now_ms += ms; }

  int command_status = 0;       // the action's own status when it ran
  std::string command_signal;   // and the signal that ended it, if one did
  std::int64_t command_ms = 0;  // how long it runs on the steady clock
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

  std::string host = "testhost";
  long long pid = 4242;
  std::vector<long long> live_processes = {4242};
  std::uint64_t next_random = 0x0123456789abcdefULL;
  std::string host_name() override { return host; }
  long long process_id() override { return pid; }
  bool process_alive(long long id) override {
    return std::find(live_processes.begin(), live_processes.end(), id) != live_processes.end();
  }
  std::uint64_t random_bits() override { return next_random++; }

  std::vector<std::string> log;  // the messages to the system log
  void log_message(std::string_view text) override {
    events.push_back("log");
    log.emplace_back(text);
  }

  // What begin_prompt finds: by default standard output and error are both a terminal.
  PromptStreams prompt_streams;
  PromptStreams begin_prompt() override {
    events.push_back("begin_prompt");
    return prompt_streams;
  }
  void end_prompt() override { events.push_back("end_prompt"); }
  // Polls after which the process counts as stopped and continued.
  std::vector<int> resume_at_polls;
  bool resumed() override {
    return std::find(resume_at_polls.begin(), resume_at_polls.end(), polls) !=
           resume_at_polls.end();
  }
  bool key_waiting() override {
    ++polls;
    if (on_poll) on_poll();
    if (!keys.empty() && keys.front().first <= now_ms) return true;
    now_ms += 100;
    return false;
  }
  int read_key() override {
    const int key = keys.front().second;
    keys.pop_front();
    return key;
  }
  void put_char(char c) override { put_text(std::string_view(&c, 1)); }
  void put_text(std::string_view text) override {
    console.append(text);
    transcript += "con:";
    transcript.append(text);
  }

  // True as on POSIX systems; false for a system whose paths never begin with "/".
  bool paths_are_actions = true;
  std::map<std::string, std::string> environment_values;
  bool environment_variable(const char* name, std::string& value) override {
    const auto found = environment_values.find(name);
    if (found == environment_values.end()) return false;
    value = found->second;
    return true;
  }
  // The transport the run is given; none unless a test sets one.
  HttpTransport* transport = nullptr;
  HttpTransport* http_transport(std::string& reason) override {
    if (transport == nullptr) reason = "this build of quorvin has no HTTP(S) support";
    return transport;
  }

  bool absolute_paths_are_actions() const override { return paths_are_actions; }
  bool ignore_case = false;
  bool commands_ignore_case() const override { return ignore_case; }
  HelpFacts help_facts() const override {
    return {"<first time>", "<processor>", "<control files>", "<manual>"};
  }

 private:
  bool failing(const char* step, std::string& reason) {
    if (fail_step != step) return false;
    reason = fail_reason;
    return true;
  }
  Platform& real_ = host_platform();  // for the zone only
  std::vector<std::string> handles_;
};

// The three lines of a record, through its "#" line: what every reader of the record takes.
inline std::string control_lines(const std::string& record) {
  const std::size_t time = record.find("\n#");
  if (time == std::string::npos) return record;
  const std::size_t end = record.find('\n', time + 1);
  return end == std::string::npos ? record : record.substr(0, end + 1);
}

// The fields of a wall-clock reading (month 1 to 12), not yet converted.
std::tm wall_clock(int year, int month, int day, int hour, int minute, int second = 0);

// Whether the system's compiled zone files (Africa/Casablanca, ...) are there to name.
bool zone_files_available();

// Sets TZ for the process for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::string old_;
  bool had_old_;
};

// Runs quorvin with `args` on `os`.
int run_with(Platform& os, const std::vector<std::string>& args);

}  // namespace quorvin
