// Where the record of one job is kept between runs: a control file on disk today, a key
// in a shared store (compare-and-put on a revision) tomorrow.
//
// A run reads the record once, decides without holding anything, and then asks for its new
// record to be stored only if nothing has changed since that reading. A store that says
// "changed" hands back what it holds now, so that the run decides again from that.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace quorvin {

// One reading of the store.
struct StoredRecord {
  ReadResult result = ReadResult::kAbsent;
  std::string bytes;    // kRead: the record as it is stored
  std::string version;  // kRead and kAbsent: the store's token for exactly this state
  std::string reason;   // kFailed: the system's reason
  std::string message;  // kFailed: the whole error text, where the store words it itself
  // The store's own clock at the reading, where the store has one that all its users share.
  std::optional<std::int64_t> clock;
  // kRead: when the record was last written, where the same reading tells it.
  std::optional<std::time_t> written;
};

// What a conditional write did.
struct StoreResult {
  enum Status { kWritten, kChanged, kFailed };
  // The step that failed: reading the record again, taking the lock, or writing it.
  enum Step { kRead, kLock, kLockBusy, kWrite };

  Status status = kWritten;
  std::string version;  // kWritten: the token of the state written
  std::string warning;  // kWritten: the record stands, but may not survive a crash
  StoredRecord found;   // kChanged: what the store holds instead
  Step step = kWrite;   // kFailed: where, what (a file name, a key) and why
  std::string path;
  std::string reason;
  std::string message;  // the whole error text, where the store words it itself
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // The record as it stands, with its version; kFailed when it cannot be read.
  virtual StoredRecord read() = 0;

  // Stores `bytes` in place of the state `version` names, all or nothing; kChanged (and
  // nothing stored) when the store holds anything else by then.
  virtual StoreResult write_if_unchanged(const std::string& version, std::string_view bytes) = 0;

  // Puts `previous` back (its bytes, or no record at all when it was absent), only while
  // the store still holds the state `version` names: a run's own record, taken back.
  virtual StoreResult restore(const std::string& version, const StoredRecord& previous) = 0;
};

}  // namespace quorvin
