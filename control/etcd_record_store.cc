/*
 * Translates the readings and writings of an EtcdStore into StoredRecord and StoreResult. Both
 * kinds of write end in result_of, which after a lost compare reads the record again, so that the
 * caller gets what is stored now along with the news that it changed. That second read can fail
 * too, and then the whole write counts as failed.
 */
#include "control/etcd_record_store.h"

#include "control/run_result.h"

namespace quorvin {

StoredRecord stored_record_of(const EtcdStore::Reading& reading) {
  StoredRecord record;
  switch (reading.found) {
    case EtcdStore::Found::kRecord:
      record.result = ReadResult::kRead;
      break;
    case EtcdStore::Found::kAbsent:
      record.result = ReadResult::kAbsent;
      break;
    case EtcdStore::Found::kFailed:
      record.result = ReadResult::kFailed;
      break;
  }
  // Copied whatever was found, so `result` has to be looked at before the other fields.
  record.bytes = reading.record;
  record.version = reading.version;
  record.reason = reading.reason;
  record.message = reading.message;
  record.clock = reading.clock;
  return record;
}

StoredRecord EtcdRecordStore::read() { return stored_record_of(etcd_.read()); }

// `own` is the text just written; when it is empty, finding equal bytes in the store is not taken
// as proof of this run's write.
StoreResult EtcdRecordStore::result_of(const EtcdStore::Writing& writing, std::string_view own) {
  StoreResult result;
  switch (writing.written) {
    case EtcdStore::Written::kWritten:
      result.status = StoreResult::kWritten;
      result.version = writing.version;
      break;
    case EtcdStore::Written::kChanged:
      // Another run came first: what it stored is what this run decides from again.
      result.status = StoreResult::kChanged;
      result.found = read();
      // Without the stored record the caller cannot decide again, so the change becomes a failure,
      // marked as one of reading.
      if (result.found.result == ReadResult::kFailed) {
        result.status = StoreResult::kFailed;
        result.step = StoreResult::kRead;
        result.message = result.found.message;
      } else if (!own.empty() && result.found.result == ReadResult::kRead &&
                 result.found.bytes == own) {
        // Unless it is this very record: a copy of the write, sent again by the transport
        // after the write took, lost the compare against the write itself.
        result.status = StoreResult::kWritten;
        // Stands in for the version that the answer to the first copy would have brought.
        result.version = result.found.version;
        // Emptied so that the result looks like that of an ordinary write.
        result.found = StoredRecord();
      }
      break;
    case EtcdStore::Written::kFailed:
      result.status = StoreResult::kFailed;
      result.message = writing.message;
      break;
  }
  return result;
}

StoreResult EtcdRecordStore::write_if_unchanged(const std::string& version,
                                                std::string_view bytes) {
  // Two runs may store the same text, so equal bytes count as this run's own only when read_result
  // finds a result in them.
  return result_of(etcd_.write_if_unchanged(bytes, version),
                   read_result(bytes) ? bytes : std::string_view());
}

StoreResult EtcdRecordStore::restore(const std::string& version, const StoredRecord& previous) {
  EtcdStore::Reading former;
  // Any result but kRead is passed on as an absent record, so `previous` must come from a reading
  // that succeeded.
  former.found =
      previous.result == ReadResult::kRead ? EtcdStore::Found::kRecord : EtcdStore::Found::kAbsent;
  former.record = previous.bytes;
  former.version = previous.version;
  return result_of(etcd_.restore(former, version));
}

}  // namespace quorvin
