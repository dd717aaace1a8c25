// The lock under which one run at a time reads a control record again and replaces it.
//
// Abstract so it can be faked in tests; each system's locks_*.cc has the real one.
#pragma once

#include <string>

namespace quorvin {

// kMadeAndLocked: locked, on an empty file made at the record's name where it held none (a
// directory's lock reaches no other machine on NFS); the record store takes it for no
// record, and removes it again unless it writes the record in its place.
enum class LockResult { kLocked, kMadeAndLocked, kBusy, kFailed };

class Locks {
 public:
  // The lock under which one run at a time reads the record at `path` again and replaces
  // or removes it: one try, without waiting. Nothing another process does to the names in
  // the directory takes it from its holder, no file is made for it but the record's own,
  // and it ends with the process. kLocked and kMadeAndLocked give the handle; kFailed the
  // system's reason, and in `where` the name that reason is about.
  virtual LockResult try_lock(const std::string& path, int& handle, std::string& where,
                              std::string& reason) = 0;
  // Whether the record at `path` is still the one the lock was taken for: false, with the
  // reason, when another process has replaced or removed it meanwhile.
  virtual bool lock_still_held(const std::string& path, int handle, std::string& reason) = 0;
  virtual void release_lock(int handle) = 0;

 protected:
  // Never owned through the seam: each system's objects live as long as the process.
  ~Locks() = default;
};

}  // namespace quorvin
