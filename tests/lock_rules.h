// flock as the file systems that build it on byte-range locks give it (NFS; CIFS with
// byte-range locks on): an exclusive lock only through a descriptor open for writing, and so
// none on a directory, which cannot be opened for writing. The tests' lock double and the
// shim preloaded into the binary under test share these rules.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

namespace quorvin {

// 0 where such a file system takes the lock `operation` on `fd`; otherwise its error.
inline int lock_refused_as_on_nfs(int fd, int operation) {
  if ((operation & LOCK_EX) == 0) return 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  return (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

// The rules the tests run under, from QUORVIN_TEST_LOCKS: "nfs" for the rules above, "none"
// for a file system that gives no lock at all (ENOLCK), anything else for this machine's.
enum class LockRules { kMachine, kNfs, kNone };
inline LockRules lock_rules_in_force() {
  const char* rules = ::getenv("QUORVIN_TEST_LOCKS");
  if (rules == nullptr) return LockRules::kMachine;
  if (::strcmp(rules, "nfs") == 0) return LockRules::kNfs;
  if (::strcmp(rules, "none") == 0) return LockRules::kNone;
  return LockRules::kMachine;
}

// 0 where the rules in force take the lock `operation` on `fd`; otherwise their error.
inline int lock_refused(int fd, int operation) {
  switch (lock_rules_in_force()) {
    case LockRules::kNfs:
      return lock_refused_as_on_nfs(fd, operation);
    case LockRules::kNone:
      return (operation & LOCK_UN) != 0 ? 0 : ENOLCK;
    case LockRules::kMachine:
      break;
  }
  return 0;
}

}  // namespace quorvin
