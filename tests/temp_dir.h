// A fresh directory under /tmp, removed with everything in it.
#pragma once

#include <string>
#include <vector>

namespace quorvin {

class TempDir {
 public:
  TempDir();
  // Under `base` instead of the temporary directory that TMPDIR names.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted; and those in another directory.
  std::vector<std::string> names() const { return names_in(path_); }
  static std::vector<std::string> names_in(const std::string& directory);

 private:
  std::string path_;
};

std::string read_whole(const std::string& path);
void write_whole(const std::string& path, const std::string& content);

}  // namespace quorvin
