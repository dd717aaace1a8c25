// The control record as the value of one key in an etcd cluster, through etcd's JSON
// gateway: linearizable reads, and writes that compare the key's revision first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/etcd_answer.h"
#include "control/etcd_name.h"
#include "control/record_store.h"
#include "platform/http.h"

namespace quorvin {

// The longest time one request waits for one endpoint before the next is tried, and the
// longest time a run spends on requests to the cluster in all, however many endpoints.
inline constexpr int kEtcdConnectMs = 1000;
inline constexpr int kEtcdRequestMs = 2000;
inline constexpr int kEtcdRunMs = 10000;
// The endpoints a message names one by one; the others it counts.
inline constexpr std::size_t kEndpointsNamed = 3;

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
  // Whether endpoint `index` may be sent a request: no user is set, or a token for it was
  // got before or is got now. False with why not.
  bool signed_in(std::size_t index, EtcdRefusal& refusal);
  HttpAnswer post(std::size_t index, const char* path, const std::string& body,
                  bool changes = false);
  // A reading; when kFailed, with the reason alone.
  Reading fetch();
  // The failure of a transaction whose answer was `lost`: `since` tells what was learnt
  // after it. `doing` and `at_risk` complete the message.
  Writing lost_answer(const char* doing, const char* at_risk, const std::string& lost,
                      const std::string& since);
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

}  // namespace quorvin
