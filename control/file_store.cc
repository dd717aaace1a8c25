#include "control/file_store.h"

#include "base/text.h"

namespace quorvin {
namespace {

StoreResult failed(StoreResult::Step step, std::string path, std::string reason) {
  StoreResult result;
  result.status = StoreResult::kFailed;
  result.step = step;
  result.path = std::move(path);
  result.reason = std::move(reason);
  return result;
}

StoredRecord read_record(Files& files, const std::string& name) {
  StoredRecord record;
  record.result = files.read_file_and_time(name, kLargestControlFile, record.bytes, record.reason,
                                           record.written);
  record.version = file_version(record);
  return record;
}

// The lock under which one run at a time reads the file again and rewrites it, waited
// for at most ten seconds.
class HeldLock {
 public:
  HeldLock(Locks& locks, Clock& clock, Console& console)
      : locks_(locks), clock_(clock), console_(console) {}
  ~HeldLock() {
    if (handle_ >= 0) locks_.release_lock(handle_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Unless `silent`, says so when it has to wait.
  StoreResult take(const std::string& name, bool silent) {
    constexpr std::int64_t kLongestWaitMs = 10000;
    constexpr std::int64_t kQuietWaitMs = 1000;
    constexpr int kPauseMs = 20;
    const std::int64_t start = clock_.steady_ms();
    bool told = false;
    for (;;) {
      std::string where, reason;
      switch (locks_.try_lock(name, handle_, where, reason)) {
        case LockResult::kLocked:
          return StoreResult();
        case LockResult::kMadeAndLocked:
          made_ = true;
          return StoreResult();
        case LockResult::kFailed:
          handle_ = -1;
          return failed(StoreResult::kLock, where, reason);
        case LockResult::kBusy:
          handle_ = -1;
          break;
      }
      const std::int64_t waited = clock_.steady_ms() - start;
      if (waited >= kLongestWaitMs) return failed(StoreResult::kLockBusy, name, "");
      if (!silent && !told && waited >= kQuietWaitMs) {
        console_.write_err(format("Waiting for another run to finish with control file %s\n",
                                  shown_safely(name).c_str()));
        told = true;
      }
      clock_.sleep_ms(kPauseMs);
    }
  }
  int handle() const { return handle_; }
  // Whether the lock made the empty file at the name, where there was none, to lock it.
  bool made() const { return made_; }

 private:
  Locks& locks_;
  Clock& clock_;
  Console& console_;
  int handle_ = -1;
  bool made_ = false;
};

// The record in place of the file's, checked by the lock when there is one.
StoreResult commit_replacement(Files& files, Locks& locks, const std::string& name,
                               const std::string& temp_path, int handle, std::string_view bytes,
                               int lock_handle) {
  std::string reason;
  if (!files.write_all(handle, bytes, reason) || !files.sync_file(handle, reason)) {
    std::string ignored;
    // The write's own reason is the one to tell: the file is closed only to let go of it.
    files.close_file(handle, ignored);
    return failed(StoreResult::kWrite, temp_path, reason);
  }
  if (!files.close_file(handle, reason)) return failed(StoreResult::kWrite, temp_path, reason);
  // A control file replaced or removed by another process meanwhile (an edit, a reset)
  // is theirs: the run does not write over it.
  if (lock_handle >= 0 && !locks.lock_still_held(name, lock_handle, reason)) {
    return failed(StoreResult::kLock, name, reason);
  }
  if (!files.rename_file(temp_path, name, reason)) {
    // A new file removed by another process (a cleaner) is what the reason is about.
    std::string bytes_left, why;
    const bool gone = files.read_file(temp_path, 0, bytes_left, why) == ReadResult::kAbsent;
    return failed(StoreResult::kWrite, gone ? temp_path : name, reason);
  }
  StoreResult written;
  // The rename has recorded the run: from here on the action must start.
  if (!files.sync_directory_of(name, reason)) {
    written.warning = format("Warning: the new next run time of %s may not survive a crash: %s\n",
                             shown_safely(name).c_str(), reason.c_str());
  }
  return written;
}

}  // namespace

std::string file_version(const StoredRecord& record) {
  if (record.result != ReadResult::kRead) return "-";
  std::string version = "=";
  for (size_t i = 0; i < record.bytes.size(); ++i) {
    if (record.bytes[i] == '\r' && i + 1 < record.bytes.size() && record.bytes[i + 1] == '\n') {
      continue;
    }
    version += record.bytes[i];
  }
  return version;
}

StoreResult replace_file(Files& files, Locks& locks, const std::string& name,
                         std::string_view bytes, int lock_handle) {
  // A new file renamed over the name: a crash at any moment leaves the old record or the
  // new one. A symbolic link at the name is replaced, never written through.
  const Replacement plan = files.plan_replacement(name);
  if (!plan.allowed) return failed(StoreResult::kWrite, name, plan.reason);
  const std::string temp_path = name + ".new";
  std::string reason;
  const int handle = files.create_new(temp_path, plan, reason);
  if (handle < 0) return failed(StoreResult::kWrite, temp_path, reason);
  StoreResult result =
      commit_replacement(files, locks, name, temp_path, handle, bytes, lock_handle);
  if (result.status == StoreResult::kFailed) {
    std::string ignored;
    files.remove_file(temp_path, ignored);
  }
  return result;
}

StoredRecord FileRecordStore::read() { return read_record(files_, name_); }

StoreResult FileRecordStore::write_if_unchanged(const std::string& version,
                                                std::string_view bytes) {
  const std::string record(bytes);
  return commit(version, &record);
}

StoreResult FileRecordStore::restore(const std::string& version, const StoredRecord& previous) {
  return commit(version, previous.result == ReadResult::kRead ? &previous.bytes : nullptr);
}

StoreResult FileRecordStore::commit(const std::string& version, const std::string* bytes) {
  HeldLock lock(locks_, clock_, console_);
  if (StoreResult taken = lock.take(name_, silent_); taken.status == StoreResult::kFailed) {
    // Where the file system locks a file only for one who may write it (NFS), a file that
    // may not be replaced is the reason, as it is where the lock is had.
    if (bytes != nullptr && taken.step == StoreResult::kLock) {
      const Replacement plan = files_.plan_replacement(name_);
      if (!plan.allowed) return failed(StoreResult::kWrite, name_, plan.reason);
    }
    return taken;
  }
  StoreResult result = commit_locked(lock.handle(), lock.made(), version, bytes);
  if (lock.made() && result.status != StoreResult::kWritten) {
    // The empty file made for the lock goes again: the name holds no record, as before.
    std::string ignored;
    if (locks_.lock_still_held(name_, lock.handle(), ignored)) files_.remove_file(name_, ignored);
  }
  return result;
}

StoreResult FileRecordStore::commit_locked(int lock_handle, bool made, const std::string& version,
                                           const std::string* bytes) {
  StoredRecord found = read_record(files_, name_);
  if (found.result == ReadResult::kFailed) return failed(StoreResult::kRead, name_, found.reason);
  // Only the holder of the lock writes at the name: the empty file there is the lock's own.
  if (made && found.result == ReadResult::kRead && found.bytes.empty()) {
    found = StoredRecord();
    found.version = file_version(found);
  }
  if (found.version != version) {
    StoreResult changed;
    changed.status = StoreResult::kChanged;
    changed.found = std::move(found);
    return changed;
  }
  if (bytes != nullptr) {
    StoreResult written = replace_file(files_, locks_, name_, *bytes, lock_handle);
    if (written.status == StoreResult::kWritten) {
      StoredRecord now;
      now.result = ReadResult::kRead;
      now.bytes = *bytes;
      written.version = file_version(now);
    }
    return written;
  }
  std::string reason;
  if (!locks_.lock_still_held(name_, lock_handle, reason)) {
    return failed(StoreResult::kLock, name_, reason);
  }
  if (!files_.remove_file(name_, reason)) return failed(StoreResult::kWrite, name_, reason);
  StoreResult removed;
  removed.version = file_version(StoredRecord());
  return removed;
}

int report_store_failure(Console& console, const std::string& control_file_name,
                         const StoreResult& failure) {
  if (!failure.message.empty()) {
    console.write_err(failure.message);
    return kError;
  }
  const std::string shown = shown_safely(control_file_name);
  const char* name = shown.c_str();
  switch (failure.step) {
    case StoreResult::kRead:
      console.write_err(format("Error: Unable to read control file %s\n", name));
      break;
    case StoreResult::kLock:
      console.write_err(format("Error: Unable to lock control file %s\n", name));
      break;
    case StoreResult::kLockBusy:
      console.write_err(format("Error: Control file %s is locked by another run\n", name));
      return kError;
    case StoreResult::kWrite:
      console.write_err(format(
          "Error: Unable to open data file %s so unable to set up delay for next run\n", name));
      break;
  }
  console.write_err(format("%s: %s\n", shown_safely(failure.path).c_str(), failure.reason.c_str()));
  return kError;
}

}  // namespace quorvin
