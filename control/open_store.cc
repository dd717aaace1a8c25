#include "control/open_store.h"

#include "base/text.h"
#include "control/etcd_record_store.h"
#include "control/file_store.h"

namespace quorvin {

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

Outcome open_record_store(const System& os, const std::string& name, bool silent,
                          std::unique_ptr<RecordStore>& store) {
  if (!is_etcd_name(name)) {
    store =
        std::make_unique<FileRecordStore>(os.files, os.locks, os.clock, os.console, name, silent);
    return std::nullopt;
  }
  std::string message;
  std::optional<EtcdStore> etcd = open_etcd_store(os.environment, os.http, name, message);
  if (!etcd) {
    os.console.write_err(message);
    return kError;
  }
  store = std::make_unique<EtcdRecordStore>(std::move(*etcd));
  return std::nullopt;
}

}  // namespace quorvin
