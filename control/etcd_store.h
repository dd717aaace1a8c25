// The control record as the value of one key in an etcd cluster, through etcd's JSON
// gateway: linearizable reads, and writes that compare the key's revision first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The longest time one request waits for one endpoint before the next is tried, and the
// longest time a run spends on requests to the cluster in all, however many endpoints.
inline constexpr int kEtcdConnectMs = 1000;
inline constexpr int kEtcdRequestMs = 2000;
inline constexpr int kEtcdRunMs = 10000;
// The endpoints a message names one by one; the others it counts.
inline constexpr std::size_t kEndpointsNamed = 3;

// Why one member did not serve a request: the words shown, whether asking another member
// is of no use, whether the request reached it, and whether the member is one that cannot
// commit (for want of a quorum, or giving no answer in time).
struct EtcdRefusal {
  std::string text;
  bool final = true;
  bool reached = false;
  bool unavailable = false;
};

// The etcd side of a record store: what it reads and writes, in etcd's terms.
class EtcdStore {
 public:
  enum class Found { kRecord, kAbsent, kFailed };
  struct Reading {
    Found found = Found::kAbsent;
    std::string record;   // kRecord: its bytes
    std::string version;  // kRecord, kAbsent: what a write compares with
    std::string reason;   // kFailed: what went wrong
    std::string message;  // kFailed: the whole error text, naming the store and the reason
    // The cluster's clock as the member that answered gave it, to the second.
    std::optional<std::int64_t> clock;
  };

  // The records under a prefix, as one range read found them.
  struct Listing {
    bool read = false;  // false: `reason` says why nothing was
    std::string reason;
    // In key order, each by the rest of its key after the prefix: a kRecord, or kFailed
    // with the reason its value is refused.
    std::vector<std::pair<std::string, Reading>> records;
    bool cut = false;  // more keys than the limit are under the prefix
  };

  enum class Written { kWritten, kChanged, kFailed };
  struct Writing {
    Written written = Written::kFailed;
    std::string version;  // kWritten: the version of the new record
    std::string message;  // kFailed: the whole error text
  };

  // `name` is what messages call the record.
  EtcdStore(HttpTransport& http, EtcdSettings settings, std::string name);

  Reading read();
  // Every record whose key begins with the settings' key, the first `limit` of them in
  // key order, in one linearizable range read.
  Listing list(std::size_t limit);
  // Stores `record` only while the stored one still has `version` (a reading's version of
  // an absent record: only while there is none); kChanged when another writer came first.
  // A write whose outcome cannot be learnt is kFailed: it may have been stored.
  Writing write_if_unchanged(std::string_view record, const std::string& version);
  // Puts back what `former` read (a record, or none) while the stored record still has
  // `version`, the version this run wrote.
  Writing restore(const Reading& former, const std::string& version);

  // The answer of one request: a JSON text from some endpoint, none from any (`reason`
  // names each endpoint tried and what went wrong), or one whose effect is unknown.
  struct Reply {
    enum Kind { kAnswered, kFailed, kUnknown };
    Kind kind = kFailed;
    std::string body;
    std::string date;  // kAnswered: the answer's Date header
    std::string reason;
  };

 private:
  // Sends `body` to `path` of each endpoint in turn until one answers. A request that
  // changes the record is not sent again once it may have reached a member.
  Reply call(const char* path, const std::string& body, bool changes);
  // What a server said, with the password and every token in it hidden: a server may echo
  // the request in its error.
  std::string without_secrets(std::string text) const;
  // Gets a token from endpoint `index` for an authenticated user; false with why not.
  bool authenticate(std::size_t index, EtcdRefusal& refusal);
  HttpAnswer post(std::size_t index, const char* path, const std::string& body,
                  bool changes = false);
  // A reading; when kFailed, with the reason alone.
  Reading fetch();
  // One transaction; when its outcome is unknown, a fresh reading tells whether it may be
  // tried again. `doing` and `at_risk` complete the messages.
  // A record found in the store that is `own` (a record that carries a run's id) is this
  // transaction's.
  Writing transact(const std::string& body, const std::string& version, const char* doing,
                   const char* at_risk, std::string_view own = {});

  HttpTransport& http_;
  EtcdSettings settings_;
  std::string name_;
  std::size_t current_ = 0;          // the endpoint that answered last
  std::vector<std::string> tokens_;  // per endpoint, once authenticated
  long long spent_ms_ = 0;           // on requests so far, of the kEtcdRunMs a run has
};

// The record of one job in an etcd cluster, as a run uses its store.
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
