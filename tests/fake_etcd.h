// An in-memory etcd behind a scripted HTTP transport: the gateway's range, txn and
// authenticate calls on one shared key space, members that are down or lose answers, and
// a record of every request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/http.h"

namespace quorvin {

class FakeEtcd : public HttpTransport {
 public:
  struct Entry {
    std::string value;
    std::int64_t create_revision = 0;
    std::int64_t mod_revision = 0;
  };
  std::map<std::string, Entry> keys;  // by the key's bytes
  std::int64_t revision = 1;

  // Members by their base URL ("http://a:1"): never reached; reached, but their answer
  // lost after the request was carried out (or not); answering "no leader".
  std::set<std::string> down, no_quorum;
  std::map<std::string, bool> lose_answer;  // true: carried out, then lost
  // A user and password the members insist on; empty for none.
  std::string user, password;
  // Called before each transaction is carried out, to let another writer in first.
  std::function<void()> before_txn;
  // Transactions that the transport sends a second time once they were carried out, as a
  // client does that sends again on a fresh connection: the answer is the second one's.
  int sent_twice = 0;
  // Members that take every request and never answer: each request waits its whole time.
  std::set<std::string> silent;
  // The cluster's clock in seconds, sent as the Date of every answer; none when unset.
  std::function<std::int64_t()> clock;
  // An answer given instead of the real one, for a path, when set.
  std::map<std::string, HttpAnswer> canned;
  // An answer a member gives to every request instead of its own, by the member's base URL:
  // a server in front of it that answers by itself.
  std::map<std::string, HttpAnswer> in_front;

  std::vector<HttpRequest> requests;
  // "range http://a:1", "txn http://a:1", "auth http://a:1"
  std::vector<std::string> calls;

  HttpAnswer post(const HttpRequest& request) override;

  // Stores `value` at `key` as any other writer would.
  void put(const std::string& key, const std::string& value);

 private:
  HttpAnswer answer_to(const HttpRequest& request);
  // Carries out a transaction's request body; its answer.
  HttpAnswer transaction(const std::string& body);
  // The answer to a range request.
  nlohmann::json range(const nlohmann::json& body) const;
};

}  // namespace quorvin
