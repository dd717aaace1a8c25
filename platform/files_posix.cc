#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/common_posix.h"
#include "platform/host_posix.h"

namespace quorvin {
namespace {

// Makes what was written to `fd` durable: 0, or -1 with errno set. On macOS fsync leaves
// the data in the drive's cache, and F_FULLFSYNC has the drive write it out; a file
// system that cannot do that (some network ones) is given the fsync it can do.
int sync_to_disk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

ReadResult PosixFiles::list_directory(const std::string& path, std::vector<std::string>& names,
                                      std::string& reason) {
  names.clear();
  DIR* const directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kAbsent;
    reason = reason_of(errno);
    return ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) {
        reason = reason_of(errno);
        result = ReadResult::kFailed;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // The names are all read: a directory that fails to close loses none of them.
  ::closedir(directory);
  return result;
}

bool PosixFiles::directory_present(const std::string& path, std::string& directory,
                                   std::string& reason) {
  directory = directory_of(path);
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0) {
    reason = reason_of(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) return true;
  reason = reason_of(ENOTDIR);
  return false;
}

namespace {

// Reads the open file `fd`, which held `size` bytes (at most `limit`) when it was looked at.
// The read asks for one byte more: a file that gives all its bytes and not that one has
// ended, so a file takes one read. One that gives more or fewer is read on to its end.
ReadResult read_open_file(int fd, std::size_t size, std::size_t limit, std::string& content,
                          std::string& reason) {
  constexpr std::size_t kChunk = 8192;
  content.resize(size + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) content.resize(have + kChunk);
    const std::size_t asked = content.size() - have;
    const ssize_t got = ::read(fd, content.data() + have, asked);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = reason_of(errno);
      return ReadResult::kFailed;
    }
    have += static_cast<std::size_t>(got);
    if (have > limit) {
      reason = "file too large";
      return ReadResult::kFailed;
    }
    if (have >= size && static_cast<std::size_t>(got) < asked) break;
  }
  content.resize(have);
  return ReadResult::kRead;
}

}  // namespace

ReadResult PosixFiles::read_file_and_time(const std::string& path, std::size_t limit,
                                          std::string& content, std::string& reason,
                                          std::optional<std::time_t>& written) {
  return read_regular_file(path, limit, content, reason, written);
}

ReadResult read_regular_file(const std::string& path, std::size_t limit, std::string& content,
                             std::string& reason, std::optional<std::time_t>& written) {
  content.clear();
  // Opening a pipe or a device must not wait or take a terminal; neither is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kAbsent;
    reason = reason_of(errno);
    return ReadResult::kFailed;
  }
  struct stat info;
  ReadResult result = ReadResult::kFailed;
  if (::fstat(fd, &info) != 0) {
    reason = reason_of(errno);
  } else if (!S_ISREG(info.st_mode)) {
    reason = "not a regular file";
  } else {
    written = info.st_mtime;
    // Past the limit, the read of the limit and one byte more tells it.
    const std::uintmax_t size = info.st_size > 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    result = read_open_file(fd, static_cast<std::size_t>(std::min<std::uintmax_t>(size, limit)),
                            limit, content, reason);
  }
  // Only read: whatever close says, the content is what was read.
  ::close(fd);
  if (result != ReadResult::kRead) content.clear();
  return result;
}

Replacement PosixFiles::plan_replacement(const std::string& path) {
  Replacement plan;
  struct stat info;
  // Nothing there, or a symbolic link: the new file takes the name, 0600, and the link's
  // target is never looked at. A name that cannot be looked at fails when it is made.
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return plan;
  if (!S_ISREG(info.st_mode)) {
    plan.allowed = false;
    plan.reason = "not a regular file";
    return plan;
  }
  plan.mode = info.st_mode & 0777;
  plan.owner = info.st_uid;
  plan.group = info.st_gid;
  // A write-protected file stays as it is, as it would for anyone opening it to write.
  plan.allowed = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  if (!plan.allowed) plan.reason = reason_of(errno);
  return plan;
}

namespace {

// Gives a file this run has just created the mode, group and owner of `like`, whatever
// the umask. Where the user may not give the file that group or owner (only root may give
// a file away), it keeps its own; where the file system keeps no modes of its own (FAT,
// exFAT refuse every mode but the one the mount gives all files), it keeps the mode it
// was made with, which is never more open than 0600 or than what that file system gives
// the file it replaces.
void take_mode_of(int fd, const Replacement& like) {
  struct stat info;
  if (::fstat(fd, &info) == 0) {
    if (like.group >= 0 && info.st_gid != static_cast<gid_t>(like.group) &&
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group)) != 0) {
    }
    if (like.owner >= 0 && info.st_uid != static_cast<uid_t>(like.owner) &&
        ::fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(-1)) != 0) {
    }
  }
  if (::fchmod(fd, static_cast<mode_t>(like.mode & 0777)) != 0) {
  }
}

}  // namespace

int PosixFiles::create_new(const std::string& path, const Replacement& like, std::string& reason) {
  open_closed_standard_streams();
  // Only the holder of the lock comes here, so whatever is at the name is a killed run's.
  const int removal = ::unlink(path.c_str()) == 0 ? 0 : errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // What is still in the way (a directory) says more than that something is.
    reason = reason_of(errno == EEXIST && removal != 0 && removal != ENOENT ? removal : errno);
    return -1;
  }
  take_mode_of(fd, like);
  return fd;
}

bool PosixFiles::write_all(int handle, std::string_view data, std::string& reason) {
  errno = 0;
  if (write_fd(handle, data)) return true;
  // A write that took nothing and said nothing ends the loop with errno unchanged.
  reason = errno != 0 ? reason_of(errno) : "nothing written";
  return false;
}

bool PosixFiles::sync_file(int handle, std::string& reason) {
  if (sync_to_disk(handle) == 0) return true;
  reason = reason_of(errno);
  return false;
}

bool PosixFiles::close_file(int handle, std::string& reason) {
  // Linux closes the file even when close fails, and EINTR must not be retried.
  if (::close(handle) == 0) return true;
  reason = reason_of(errno);
  return false;
}

bool PosixFiles::rename_file(const std::string& from, const std::string& to, std::string& reason) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  reason = reason_of(errno);
  return false;
}

bool PosixFiles::sync_directory_of(const std::string& path, std::string& reason) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = reason_of(errno);
    return false;
  }
  // Some file systems cannot sync a directory at all; that is no failure of ours.
  const bool ok = sync_to_disk(fd) == 0 || errno == EINVAL;
  if (!ok) reason = reason_of(errno);
  ::close(fd);  // only synced: nothing of the run's is lost if it fails to close
  return ok;
}

bool PosixFiles::remove_file(const std::string& path, std::string& reason) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  reason = reason_of(errno);
  return false;
}

}  // namespace quorvin
