// The name of a control record kept in an etcd cluster, and the settings it stands for:
// where the record is, and as whom it is reached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/http.h"

namespace quorvin {

// Whether a control file name names an etcd record: "etcd://HOST:PORT[,HOST:PORT...]/KEY".
bool is_etcd_name(std::string_view name);

// Where and as whom a record is reached.
struct EtcdSettings {
  std::vector<std::string> endpoints;  // base URLs, "http://host:port" or "https://host:port"
  std::string key;
  TlsFiles tls;
  std::string user;      // empty: no authentication
  std::string password;  // never shown
};

// The settings of `name`, with etcdctl's environment: ETCDCTL_ENDPOINTS when the name has
// no hosts, ETCDCTL_CACERT, ETCDCTL_CERT, ETCDCTL_KEY, ETCDCTL_USER ("name:password", or
// the name with ETCDCTL_PASSWORD). An https endpoint or a CA makes every endpoint without
// a scheme https. False with the whole error text.
bool etcd_settings(Environment& os, const std::string& name, EtcdSettings& settings,
                   std::string& message);

}  // namespace quorvin
