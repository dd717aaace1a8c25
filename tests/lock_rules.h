// flock as the file systems that build it on byte-range locks give it (NFS; CIFS with
// byte-range locks on): an exclusive lock only through a descriptor open for writing, and so
// none on a directory, which cannot be opened for writing. Linux's NFS client grants a
// directory's lock all the same, kept on its own machine: "nfs-clients" gives it so, each run
// standing for a machine of its own. The tests' lock double and the shim preloaded into the
// binary under test share these rules.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace quorvin {

// 0 where such a file system takes the lock `operation` on `fd`; otherwise its error.
inline int lock_refused_as_on_nfs(int fd, int operation) {
  if ((operation & LOCK_EX) == 0) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  return (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

// The rules the tests run under, from QUORVIN_TEST_LOCKS: "nfs" for the rules above, "none"
// for a file system that gives no lock at all (ENOLCK), "nfs-clients" for runs each on a
// machine of its own on NFS, anything else for this machine's.
enum class LockRules { kMachine, kNfs, kNone, kNfsClients };
inline LockRules lock_rules_in_force() {
  const char* rules = ::getenv("QUORVIN_TEST_LOCKS");
  if (rules == nullptr) return LockRules::kMachine;
  if (::strcmp(rules, "nfs") == 0) return LockRules::kNfs;
  if (::strcmp(rules, "none") == 0) return LockRules::kNone;
  if (::strcmp(rules, "nfs-clients") == 0) return LockRules::kNfsClients;
  return LockRules::kMachine;
}

// Whether the lock on `fd` is one its machine keeps for itself, given at once and holding
// back no run on another machine: on NFS, a directory's (Linux's NFS client has no flock of
// its own for a directory, so the lock never reaches the server).
inline bool lock_only_of_this_machine(int fd) {
  if (lock_rules_in_force() != LockRules::kNfsClients) return false;
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// 0 where the rules in force take the lock `operation` on `fd`; otherwise their error.
inline int lock_refused(int fd, int operation) {
  switch (lock_rules_in_force()) {
    case LockRules::kNfs:
    case LockRules::kNfsClients:
      return lock_refused_as_on_nfs(fd, operation);
    case LockRules::kNone:
      return (operation & LOCK_UN) != 0 ? 0 : ENOLCK;
    case LockRules::kMachine:
      break;
  }
  return 0;
}

// flock(fd, operation) under the rules in force, where `real` is the system's own.
template <typename Flock>
int flock_under_rules(int fd, int operation, Flock real) {
  if (lock_only_of_this_machine(fd)) return 0;
  if (const int refused = lock_refused(fd, operation)) {
    errno = refused;
    return -1;
  }
  return real(fd, operation);
}

}  // namespace quorvin
