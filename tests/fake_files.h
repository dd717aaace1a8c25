// Files for tests: a map of names to contents, failures on request, and a record of each
// step of a replacement.
#pragma once

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/fake_timeline.h"

namespace quorvin {

class FakeFiles : public Files, public virtual FakeTimeline {
 public:
  std::map<std::string, std::string> files;

  // A step of the file replacement to fail: "create", "write", "sync", "close", "rename",
  // "syncdir", "remove"; empty for none. It fails with `fail_reason`.
  std::string fail_step;
  std::string fail_reason = "Input/output error";
  // The steps of each file replacement: "create <path>", "write", "sync", "close",
  // "rename <path>", "syncdir <path>".
  std::vector<std::string> file_steps;

  // Files whose reading fails, with the reason.
  std::map<std::string, std::string> unreadable;
  // When each file was last written; files not named here cannot tell.
  std::map<std::string, std::time_t> modified;
  std::map<std::string, std::string> unlistable;  // directories whose listing fails
  // Directories that are not there.
  std::set<std::string> missing_directories;
  // Files the user may not write.
  std::vector<std::string> write_protected;

  ReadResult read_file_and_time(const std::string& path, std::size_t limit, std::string& content,
                                std::string& reason, std::optional<std::time_t>& written) override;
  // The files directly in `path` and the directories their longer names imply.
  ReadResult list_directory(const std::string& path, std::vector<std::string>& names,
                            std::string& reason) override;
  bool directory_present(const std::string& path, std::string& directory,
                         std::string& reason) override {
    directory = path.substr(0, path.rfind('/'));
    if (missing_directories.count(directory) == 0) return true;
    reason = "No such file or directory";
    return false;
  }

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

 private:
  bool failing(const char* step, std::string& reason) {
    if (fail_step != step) return false;
    reason = fail_reason;
    return true;
  }
  std::vector<std::string> handles_;
};

}  // namespace quorvin
