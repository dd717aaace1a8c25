// An in-memory platform for tests: a settable clock, files in a map, scripted keys and a
// record of what the run asked for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  // "syncdir"; empty for none.
  std::string fail_step;

  std::vector<std::string> commands;
  StartResult command_result = StartResult::kRan;

  std::vector<std::string> events;  // "lock <path>", "unlock", "begin_prompt", ...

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
  bool local_time(std::time_t t, std::tm& result) override { return real_.local_time(t, result); }
  std::time_t make_time(std::tm& fields) override {
    ++conversions;
    return real_.make_time(fields);
  }
  bool zone_table(ZoneTable& table) override { return real_.zone_table(table); }
  int conversions = 0;

  StateDirectory state_directory() override {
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
    events.push_back("read " + path);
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

  // Files the user may not write.
  std::vector<std::string> write_protected;
  Replacement plan_replacement(const std::string& path) override {
    Replacement plan;
    plan.allowed =
        std::find(write_protected.begin(), write_protected.end(), path) == write_protected.end();
    return plan;
  }
  int create_new(const std::string& path, const Replacement&) override {
    if (fail_step == "create") return -1;
    files[path] = "";
    handles_.push_back(path);
    return static_cast<int>(handles_.size() - 1);
  }
  bool write_all(int handle, std::string_view data) override {
    if (fail_step == "write") return false;
    files[handles_.at(handle)].append(data);
    return true;
  }
  bool sync_file(int) override { return fail_step != "sync"; }
  bool close_file(int) override { return fail_step != "close"; }
  bool rename_file(const std::string& from, const std::string& to) override {
    if (fail_step == "rename" || files.count(from) == 0) return false;
    files[to] = files[from];
    files.erase(from);
    events.push_back("rename " + to);
    return true;
  }
  bool sync_directory_of(const std::string&, std::string& reason) override {
    if (fail_step != "syncdir") return true;
    reason = "Input/output error";
    return false;
  }
  void remove_file(const std::string& path) override { files.erase(path); }

  // What the tries for the lock give, in order; then it is free. kFailed comes with
  // "Permission denied".
  std::deque<LockResult> lock_results;
  std::function<void()> on_lock;  // what another run does while this one waits
  LockResult try_lock(const std::string& path, const Replacement&, int& handle,
                      std::string& reason) override {
    events.push_back("lock " + path);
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
  void release_lock(int handle) override {
    if (handle >= 0) events.push_back("unlock");
  }
  std::int64_t steady_ms() override { return now_ms; }
  void sleep_ms(int ms) override { now_ms += ms; }

  StartResult run_command_line(const std::string& command_line) override {
    events.push_back("command");
    commands.push_back(command_line);
    return command_result;
  }

  void begin_prompt() override { events.push_back("begin_prompt"); }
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

 private:
  Platform& real_ = host_platform();  // for the calendar only: the zone is the process's TZ
  std::vector<std::string> handles_;
};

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
