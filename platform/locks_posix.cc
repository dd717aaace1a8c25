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
// at the name takes the lock again on the file that is there. While the name holds no
// file, the lock is on the directory, where the file is to be made.
LockResult PosixLocks::try_lock(const std::string& path, int& handle, std::string& where,
                                std::string& reason) {
  open_closed_standard_streams();
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Target target;
    if (!open_target(path, target, where, reason)) return LockResult::kFailed;
    const LockResult locked = lock_target(target, reason);
    if (locked != LockResult::kLocked) return locked;
    const std::optional<LockResult> held = hold_if_still_named(path, target, handle, reason);
    if (held) return *held;
  }
  where = path;
  reason = "the control file keeps changing";
  return LockResult::kFailed;
}

bool PosixLocks::open_target(const std::string& path, Target& target, std::string& where,
                             std::string& reason) {
  // Read only: a lock needs no more, and nothing is ever written through this handle.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  where = path;
  target.fd = ::open(path.c_str(), kFlags);
  // A symbolic link is replaced, never followed; a socket cannot be opened.
  if (target.fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) {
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
  target.on_directory = target.fd < 0;
  if (!target.on_directory) return true;
  where = directory_of(path);
  target.fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target.fd >= 0) return true;
  reason = reason_of(errno);
  return false;
}

LockResult PosixLocks::lock_target(const Target& target, std::string& reason) {
  int locked;
  while ((locked = lock_handle(target.fd)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return LockResult::kLocked;
  const int error = errno;
  ::close(target.fd);  // not locked: nothing is held through it
  if (error == EWOULDBLOCK) return LockResult::kBusy;
  reason = reason_of(error);
  return LockResult::kFailed;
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
  held.device = found ? named.st_dev : 0;
  held.inode = found ? named.st_ino : 0;
  held_.push_back(held);
  handle = target.fd;
  return LockResult::kLocked;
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
  if (!same) reason = "another process replaced or removed the control file meanwhile";
  return same;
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
