// Files: listing, reading, and replacing a file whole so that no reader ever sees half of
// it.
//
// Abstract so it can be faked in tests; each system's files_*.cc has the real one.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

enum class ReadResult { kRead, kAbsent, kFailed };

// How a control file may be replaced.
struct Replacement {
  bool allowed = true;   // false: a directory, device or pipe, or a file the user may not write
  std::string reason;    // and then why, in the system's words
  unsigned mode = 0600;  // the permission bits of the file now there, or 0600 for a new one
  long long owner = -1;  // its owner and group, or -1 to leave the new file's as they come;
  long long group = -1;  // each is kept where the user may set it
  // Where the system keeps more than the mode: the file's attributes (hidden, archive and
  // the like) and its access list, in the system's own form, for the new file to take.
  unsigned long attributes = 0;
  std::string security;
};

class Files {
 public:
  // The names in a directory, "." and ".." left out, in no particular order. kAbsent when
  // there is no directory at `path`; kFailed with the system's reason.
  virtual ReadResult list_directory(const std::string& path, std::vector<std::string>& names,
                                    std::string& reason) = 0;
  // Whether the directory that would hold a file at `path` is there: false, with that
  // directory's name and the system's reason, when it is missing or is no directory.
  virtual bool directory_present(const std::string& path, std::string& directory,
                                 std::string& reason) = 0;

  // Reads at most `limit` bytes of a regular file, following a symbolic link. kAbsent when
  // nothing is at the name (or a directory on the way is missing); kFailed otherwise, with
  // the system's reason ("file too large" past the limit, "not a regular file").
  ReadResult read_file(const std::string& path, std::size_t limit, std::string& content,
                       std::string& reason) {
    std::optional<std::time_t> ignored;
    return read_file_and_time(path, limit, content, reason, ignored);
  }
  // The same, and when the file was last written, from the one look at the open file that
  // reading takes anyway; `written` stays empty when that cannot be told.
  virtual ReadResult read_file_and_time(const std::string& path, std::size_t limit,
                                        std::string& content, std::string& reason,
                                        std::optional<std::time_t>& written) = 0;

  // What replacing `path` takes; no file is ever written through a symbolic link.
  virtual Replacement plan_replacement(const std::string& path) = 0;

  // The steps of an atomic replacement, one call each so that each can fail on its own,
  // and each failure gives the system's reason:
  // create_new removes whatever is at `path` (the leftover of a killed run), then creates
  // it exclusively, without following a link, with the mode and group of `like`; gives a
  // handle, or -1. write_all writes everything, retrying short writes. close_file closes
  // the handle even when it fails.
  virtual int create_new(const std::string& path, const Replacement& like, std::string& reason) = 0;
  virtual bool write_all(int handle, std::string_view data, std::string& reason) = 0;
  virtual bool sync_file(int handle, std::string& reason) = 0;
  virtual bool close_file(int handle, std::string& reason) = 0;
  virtual bool rename_file(const std::string& from, const std::string& to, std::string& reason) = 0;
  // Makes a rename in the directory of `path` survive a crash; false with the reason.
  virtual bool sync_directory_of(const std::string& path, std::string& reason) = 0;
  // True when nothing is at `path` afterwards.
  virtual bool remove_file(const std::string& path, std::string& reason) = 0;

 protected:
  // Never owned through the seam: each system's objects live as long as the process.
  ~Files() = default;
};

}  // namespace quorvin
