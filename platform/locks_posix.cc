#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/common_posix.h"
#include "platform/host_posix.h"

namespace quorvin {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The lock is on the inode of the record, which a run only ever replaces whole under the
// lock: removing or renaming a name cannot move it, and a run that locked a file no longer
// at the name takes the lock again on the file that is there. Where the name holds no file,
// the run makes an empty one there and locks that: the lock of a directory is local to one
// machine on NFS. Where the name holds something else (a link to be replaced), or no file
// can be made, the lock is on the directory, where the record is to be written.
LockResult PosixLocks::try_lock(const std::string& path, int& handle, std::string& where,
                                std::string& reason) {
  open_closed_standard_streams();
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Target target;
    const std::optional<bool> opened = open_target(path, target, where, reason);
    if (!opened) continue;
    if (!*opened) return LockResult::kFailed;
    const LockResult locked = lock_target(target, reason);
    if (locked == LockResult::kFailed && target.made) remove_made(path, target);
    if (locked != LockResult::kLocked) return locked;
    const std::optional<LockResult> held = hold_if_still_named(path, target, handle, reason);
    if (held) return *held;
  }
  where = path;
  reason = "the control file keeps changing";
  return LockResult::kFailed;
}

std::optional<bool> PosixLocks::open_target(const std::string& path, Target& target,
                                            std::string& where, std::string& reason) {
  // Read only at first: only a name that held a regular file is opened again for writing,
  // and whatever that opens is closed unused unless it is the same file.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  where = path;
  target.fd = ::open(path.c_str(), kFlags);
  const bool absent = target.fd < 0 && errno == ENOENT;
  // A symbolic link is replaced, never followed; a socket cannot be opened.
  if (target.fd < 0 && !absent && errno != ELOOP && errno != ENXIO) {
    reason = reason_of(errno);
    return false;
  }
  if (target.fd >= 0 && stat_handle(target.fd, &target.opened) != 0) {
    reason = reason_of(errno);
    ::close(target.fd);  // only opened to be locked: nothing is lost
    return false;
  }
  if (target.fd >= 0 && !S_ISREG(target.opened.st_mode)) {
    ::close(target.fd);  // no file to lock: the directory is locked instead
    target.fd = -1;
  }
  if (target.fd >= 0) return open_for_writing(path, target);
  if (absent) {
    const std::optional<bool> made = make_target(path, target);
    if (!made || *made) return made;
  }
  target.on_directory = true;
  where = directory_of(path);
  target.fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target.fd >= 0) return true;
  reason = reason_of(errno);
  return false;
}

std::optional<bool> PosixLocks::make_target(const std::string& path, Target& target) {
  // Made 0600 whatever the umask: another run of the user, which may open it the moment it
  // is there, opens it for writing for its lock (a umask of 0277 would leave it read-only,
  // and NFS refuses the lock through a read-only descriptor).
  const mode_t umask_before = ::umask(077);
  target.fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  const int open_error = errno;
  ::umask(umask_before);
  errno = open_error;
  // Made by another run meanwhile: its file is locked instead.
  if (target.fd < 0 && errno == EEXIST) return std::nullopt;
  // Where no file can be made (a directory the user may not write, a full disk), the
  // directory is locked: the record's own write then tells why it cannot be made, or, where
  // the directory's lock is refused (NFS), the lock's failure does.
  if (target.fd < 0) {
    target.make_error = errno;
    return false;
  }
  if (stat_handle(target.fd, &target.opened) != 0) {
    // Not known, it cannot be told from another run's: it stays, an empty record that is
    // due, and is locked as any record is.
    ::close(target.fd);  // not locked: nothing is held through it
    target.fd = -1;
    return std::nullopt;
  }
  // The record that replaces it takes its mode, 0600, the mode of every new record. A file
  // system without modes keeps the one it gives.
  target.made = true;
  return true;
}

std::optional<bool> PosixLocks::open_for_writing(const std::string& path, Target& target) {
  // Some file systems (NFS, CIFS) give an exclusive lock only to a descriptor open for
  // writing. Nothing is written through it: the record is replaced by a rename.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A file the user may only read is locked for reading, where the file system allows.
    target.write_error = errno;
    return true;
  }
  struct stat info;
  const bool same =
      stat_handle(fd, &info) == 0 && S_ISREG(info.st_mode) && same_file(info, target.opened);
  // One handle on the file is kept; closing the other gives up nothing.
  ::close(same ? target.fd : fd);
  if (!same) {
    ::close(target.fd);  // the name moved meanwhile: what is there now is looked at again
    return std::nullopt;
  }
  target.fd = fd;
  return true;
}

LockResult PosixLocks::lock_target(const Target& target, std::string& reason) {
  int locked;
  while ((locked = lock_handle(target.fd)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return LockResult::kLocked;
  const int error = errno;
  ::close(target.fd);  // not locked: nothing is held through it
  if (error == EWOULDBLOCK) return LockResult::kBusy;
  reason = "the file system refuses the lock: " + reason_of(error);
  if (target.write_error != 0) {
    reason += ", and the file cannot be opened for writing: " + reason_of(target.write_error);
  }
  if (target.make_error != 0) {
    reason += ", and the control file cannot be made: " + reason_of(target.make_error);
  }
  return LockResult::kFailed;
}

void PosixLocks::remove_made(const std::string& path, const Target& target) {
  // Only the empty file this run made, and only while it is still at the name and empty;
  // one left behind is an empty record, due as no record is.
  struct stat named;
  if (::lstat(path.c_str(), &named) == 0 && same_file(named, target.opened) && named.st_size == 0 &&
      ::unlink(path.c_str()) != 0) {
  }
}

std::optional<LockResult> PosixLocks::hold_if_still_named(const std::string& path,
                                                          const Target& target, int& handle,
                                                          std::string& reason) {
  // The lock is on what is at the name now, or it is no lock at all.
  struct stat named;
  const bool found = ::lstat(path.c_str(), &named) == 0;
  if (!found && errno != ENOENT) {
    reason = reason_of(errno);
    ::close(target.fd);  // the lock is given up with it
    return LockResult::kFailed;
  }
  const bool still_named = target.on_directory ? !(found && S_ISREG(named.st_mode))
                                               : found && same_file(named, target.opened);
  if (!still_named) {
    ::close(target.fd);  // the lock is given up with it, to be taken on what is there now
    return std::nullopt;
  }
  HeldLock held;
  held.handle = target.fd;
  held.absent = !found;
  held.made = target.made;
  held.device = found ? named.st_dev : 0;
  held.inode = found ? named.st_ino : 0;
  held_.push_back(held);
  handle = target.fd;
  return target.made ? LockResult::kMadeAndLocked : LockResult::kLocked;
}

bool PosixLocks::lock_still_held(const std::string& path, int handle, std::string& reason) {
  const auto held = std::find_if(held_.begin(), held_.end(),
                                 [handle](const HeldLock& lock) { return lock.handle == handle; });
  if (handle < 0 || held == held_.end()) {
    reason = reason_of(EBADF);
    return false;
  }
  struct stat named;
  const bool found = ::lstat(path.c_str(), &named) == 0;
  if (!found && errno != ENOENT) {
    reason = reason_of(errno);
    return false;
  }
  const bool same =
      held->absent ? !found : found && named.st_dev == held->device && named.st_ino == held->inode;
  if (!same) {
    reason = "another process replaced or removed the control file meanwhile";
    return false;
  }
  // The empty file made for the lock is the run's alone only while it is empty: a record
  // written into it in place (a shell's `>`) is another's, as a new file at the name is.
  if (held->made && named.st_size != 0) {
    reason = "another process wrote the control file meanwhile";
    return false;
  }
  return true;
}

int PosixLocks::lock_handle(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

int PosixLocks::stat_handle(int fd, struct stat* info) { return ::fstat(fd, info); }

void PosixLocks::release_lock(int handle) {
  if (handle < 0) return;
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [handle](const HeldLock& lock) { return lock.handle == handle; }),
              held_.end());
  ::close(handle);  // closing gives up the lock, whatever close says
}

}  // namespace quorvin
