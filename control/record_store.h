// Where a run keeps its control record, when that is no local file: read with a version,
// replaced only while it still has the version read, and put back.
#pragma once

#include <string>
#include <string_view>

namespace quorvin {

class RecordStore {
 public:
  enum class Found { kRecord, kAbsent, kFailed };
  struct Reading {
    Found found = Found::kAbsent;
    std::string record;   // kRecord: its bytes
    std::string version;  // kRecord, kAbsent: what a write compares with
    std::string message;  // kFailed: the whole error text, naming the store and the reason
  };

  enum class Written { kWritten, kChanged, kFailed };
  struct Writing {
    Written written = Written::kFailed;
    std::string version;  // kWritten: the version of the new record
    std::string message;  // kFailed: the whole error text
  };

  virtual ~RecordStore() = default;

  virtual Reading read() = 0;

  // Stores `record` only while the stored one still has `version` (a reading's version of
  // an absent record: only while there is none); kChanged when another writer came first.
  // An empty `version` stores it whatever is there. A write whose outcome cannot be
  // learnt is kFailed: it may have been stored.
  virtual Writing write_if_unchanged(std::string_view record, const std::string& version) = 0;

  // Puts back what `former` read (a record, or none) while the stored record still has
  // `version`, the version this run wrote.
  virtual Writing restore(const Reading& former, const std::string& version) = 0;
};

}  // namespace quorvin
