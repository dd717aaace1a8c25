/*
 * Chooses the kind of store from the record's name alone: an etcd name leads to an
 * EtcdRecordStore, any other name to a FileRecordStore. The etcd path needs its settings first and
 * a transport second, and either step can fail. The error text then travels up through `message`
 * until the Outcome form prints it and returns kError.
 */
#include "control/open_store.h"

#include "base/text.h"
#include "control/etcd_record_store.h"
#include "control/file_store.h"

namespace quorvin {
namespace {

std::unique_ptr<RecordStore> file_store(const System& os, const std::string& name, bool silent) {
  return std::make_unique<FileRecordStore>(os.files, os.locks, os.clock, os.console, name, silent);
}

}  // namespace

std::optional<EtcdStore> open_etcd_store(Environment& environment, HttpDoor& door,
                                         const std::string& name, std::string& message) {
  EtcdSettings settings;
  if (!etcd_settings(environment, name, settings, message)) return std::nullopt;
  std::string reason;
  HttpTransport* http = door.http_transport(reason);
  if (http == nullptr) {
    message =
        format("Error: Unable to reach control record %s: %s\n", name.c_str(), reason.c_str());
    return std::nullopt;
  }
  return EtcdStore(*http, std::move(settings), name);
}

std::unique_ptr<RecordStore> open_record_store(const System& os, const std::string& name,
                                               bool silent, std::string& message) {
  if (!is_etcd_name(name)) return file_store(os, name, silent);
  std::optional<EtcdStore> etcd = open_etcd_store(os.environment, os.http, name, message);
  // Null is the failure signal that the Outcome overload tests for. The file branch never gives
  // it, since make_unique returns an object or throws, so `message` matters only for etcd names.
  if (!etcd) return nullptr;
  return std::make_unique<EtcdRecordStore>(std::move(*etcd));
}

// Every run opens its store here: a control file's costs no error text.
Outcome open_record_store(const System& os, const std::string& name, bool silent,
                          std::unique_ptr<RecordStore>& store) {
  if (!is_etcd_name(name)) {
    store = file_store(os, name, silent);
    return std::nullopt;
  }
  std::string message;
  store = open_record_store(os, name, silent, message);
  if (store) return std::nullopt;
  os.console.write_err(message);
  return kError;
}

}  // namespace quorvin
