// The record of one job in an etcd cluster, as a run uses its store.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "control/etcd_store.h"
#include "control/record_store.h"

namespace quorvin {

// The store of a run, over the etcd side of it.
class EtcdRecordStore : public RecordStore {
 public:
  explicit EtcdRecordStore(EtcdStore etcd) : etcd_(std::move(etcd)) {}

  StoredRecord read() override;
  StoreResult write_if_unchanged(const std::string& version, std::string_view bytes) override;
  StoreResult restore(const std::string& version, const StoredRecord& previous) override;

 private:
  // `own`: the record written, when it carries a run's id; found in the store instead of
  // the record expected, it is this write's.
  StoreResult result_of(const EtcdStore::Writing& writing, std::string_view own = {});
  EtcdStore etcd_;
};

// A reading as a record store gives it.
StoredRecord stored_record_of(const EtcdStore::Reading& reading);

}  // namespace quorvin
