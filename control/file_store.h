// The record of a job in its control file, rewritten whole under a lock on the record.
#pragma once

#include <string>
#include <string_view>

#include "base/session.h"
#include "control/record_store.h"
#include "platform/system.h"

namespace quorvin {

// The largest control file that is read; a larger one is no control file of ours.
inline constexpr std::size_t kLargestControlFile = 64 * 1024;

// The version of a control file: its bytes, with a CR LF pair counted as one line end.
std::string file_version(const StoredRecord& record);

class FileRecordStore : public RecordStore {
 public:
  // Unless `silent`, says so on `console` when a write has to wait for another run's lock,
  // which it waits for on `clock`.
  FileRecordStore(Files& files, Locks& locks, Clock& clock, Console& console,
                  std::string control_file_name, bool silent)
      : files_(files),
        locks_(locks),
        clock_(clock),
        console_(console),
        name_(std::move(control_file_name)),
        silent_(silent) {}

  // Without the lock: the file is replaced whole, so any reading is one complete record.
  StoredRecord read() override;
  // Each takes the lock only to read the file again and write it.
  StoreResult write_if_unchanged(const std::string& version, std::string_view bytes) override;
  StoreResult restore(const std::string& version, const StoredRecord& previous) override;

 private:
  // Under the lock: stores `bytes`, or removes the file when there are none.
  StoreResult commit(const std::string& version, const std::string* bytes);
  // The same, with the lock held; `made` when the lock made the empty file at the name.
  StoreResult commit_locked(int lock_handle, bool made, const std::string& version,
                            const std::string* bytes);

  Files& files_;
  Locks& locks_;
  Clock& clock_;
  Console& console_;
  std::string name_;
  bool silent_;
};

// Replaces the file with `bytes`, all or nothing, through `<name>.new`. With a lock
// handle, the file must still be the one the lock was taken for just before the rename
// that commits.
StoreResult replace_file(Files& files, Locks& locks, const std::string& name,
                         std::string_view bytes, int lock_handle = -1);

// Says what failed and why; gives 255.
int report_store_failure(Console& console, const std::string& control_file_name,
                         const StoreResult& failure);

}  // namespace quorvin
