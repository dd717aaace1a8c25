// The control record as the value of one key in an etcd cluster, through etcd's JSON
// gateway: linearizable reads, and writes that compare the key's revision first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/record_store.h"
#include "platform/platform.h"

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
bool etcd_settings(Platform& os, const std::string& name, EtcdSettings& settings,
                   std::string& message);

// The longest time one request waits for one endpoint before the next is tried.
inline constexpr int kEtcdConnectMs = 1000;
inline constexpr int kEtcdRequestMs = 2000;

class EtcdStore : public RecordStore {
 public:
  // `name` is what messages call the record.
  EtcdStore(HttpTransport& http, EtcdSettings settings, std::string name);

  Reading read() override;
  Writing write_if_unchanged(std::string_view record, const std::string& version) override;
  Writing restore(const Reading& former, const std::string& version) override;

  // The answer of one request: a JSON text from some endpoint, none from any (`reason`
  // names each endpoint tried and what went wrong), or one whose effect is unknown.
  struct Reply {
    enum Kind { kAnswered, kFailed, kUnknown };
    Kind kind = kFailed;
    std::string body;
    std::string reason;
  };

 private:
  // Sends `body` to `path` of each endpoint in turn until one answers. A request that
  // changes the record is not sent again once it may have reached a member.
  Reply call(const char* path, const std::string& body, bool changes);
  // Gets a token from endpoint `index` for an authenticated user.
  bool authenticate(std::size_t index, std::string& reason, bool& refused);
  HttpAnswer post(std::size_t index, const char* path, const std::string& body);
  // A reading, or kFailed with the reason alone.
  Reading fetch(std::string& reason);
  // One transaction; when its outcome is unknown, a fresh reading tells whether it may be
  // tried again. `doing` and `at_risk` complete the messages.
  Writing transact(const std::string& body, const std::string& version, const char* doing,
                   const char* at_risk);

  HttpTransport& http_;
  EtcdSettings settings_;
  std::string name_;
  std::size_t current_ = 0;          // the endpoint that answered last
  std::vector<std::string> tokens_;  // per endpoint, once authenticated
};

}  // namespace quorvin
