// Where a record is kept, from its name: a key in an etcd cluster or a control file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/session.h"
#include "control/etcd_store.h"
#include "control/record_store.h"
#include "platform/system.h"

namespace quorvin {

// The store of the record `name` names: a key in an etcd cluster ("etcd://..."), or a
// control file. Ends with 255 when an etcd record cannot be reached at all.
Outcome open_record_store(const System& os, const std::string& name, bool silent,
                          std::unique_ptr<RecordStore>& store);

// The same for a caller that tells the failure its own way: none, with the whole error
// text, when an etcd record cannot be reached at all.
std::unique_ptr<RecordStore> open_record_store(const System& os, const std::string& name,
                                               bool silent, std::string& message);

// The etcd side of the record the etcd name `name` names; none, with the whole error
// text, when its name or the environment is refused or the system has no way to reach it.
std::optional<EtcdStore> open_etcd_store(Environment& environment, HttpDoor& door,
                                         const std::string& name, std::string& message);

}  // namespace quorvin
