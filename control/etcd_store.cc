#include "control/etcd_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "calendar/http_date.h"
#include "control/control_file.h"
#include "control/etcd_answer.h"
#include "control/file_store.h"
#include "control/run_result.h"

namespace quorvin {
namespace {

using Json = nlohmann::json;

constexpr int kLongestWrite = 3;  // tries of a write whose earlier tries were lost

EtcdStore::Reading failed_reading(std::string reason) {
  EtcdStore::Reading reading;
  reading.found = EtcdStore::Found::kFailed;
  reading.reason = std::move(reason);
  return reading;
}

// The record one key-value of a range's answer holds, with the checks of every reading.
EtcdStore::Reading record_of(const Json& kv) {
  EtcdStore::Reading reading;
  const Json* value = member(kv, "value");
  if (!revision_of(member(kv, "mod_revision"), reading.version) || reading.version == "0" ||
      (value != nullptr &&
       (!value->is_string() || !bytes_of_base64(value->get<std::string>(), reading.record)))) {
    return failed_reading(kNoEtcdAnswer);
  }
  if (reading.record.size() > kLargestControlFile) {
    return failed_reading("the record is too large for a control record");
  }
  reading.found = EtcdStore::Found::kRecord;
  return reading;
}

// The first key after every key that begins with `prefix`, as etcd's own clients make
// it; "\0" (every key) when there is none.
std::string range_end_of(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (prefix.empty()) return std::string(1, '\0');
  ++prefix.back();
  return prefix;
}

// What the answer to a transaction says became of it: kWritten with the new revision in
// `version`, kChanged when a comparison failed, or kFailed with `why` it is no etcd answer.
EtcdStore::Written outcome_of(const std::string& body, std::string& version, std::string& why) {
  const Json answer = Json::parse(body, nullptr, false);
  why = not_etcd(answer);
  if (!why.empty()) return EtcdStore::Written::kFailed;
  const Json* succeeded = member(answer, "succeeded");
  const Json* header = member(answer, "header");
  if (succeeded == nullptr || (succeeded->is_boolean() && !succeeded->get<bool>())) {
    // An answer that lost a comparison says "succeeded": false, or (as the gateway, which
    // leaves out a false) nothing at all.
    return EtcdStore::Written::kChanged;
  }
  if (succeeded->is_boolean() && succeeded->get<bool>() && header != nullptr &&
      revision_of(member(*header, "revision"), version)) {
    return EtcdStore::Written::kWritten;
  }
  why = kNoEtcdAnswer;
  return EtcdStore::Written::kFailed;
}

// The tries of one request, endpoint after endpoint, and what they met: the reason a
// reply gives names the first few endpoints and what each said, and counts the rest.
class Tries {
 public:
  explicit Tries(std::size_t count) : count_(count) {}

  // Whether an endpoint is left to try in the time a run gives the cluster.
  bool more(long long spent_ms) const { return tried_ < count_ && spent_ms < kEtcdRunMs; }
  // The endpoint of the next try, the first being `current`.
  std::size_t next(std::size_t current) { return (current + tried_++) % count_; }

  // The last try met `refusal` at `endpoint`, in the words `text`.
  void refused(const std::string& endpoint, const std::string& text, const EtcdRefusal& refusal) {
    if (refusal.reached) ++reached_;
    if (refusal.unavailable) ++unavailable_;
    if (tried_ > kEndpointsNamed) return;
    if (!named_.empty()) named_ += "; ";
    named_ += endpoint + ": " + text;
  }
  // Every endpoint was tried: when every member that took the request could not commit
  // it or gave no answer in time, the cluster has no quorum.
  void all_refused() {
    if (reached_ > 0 && unavailable_ == reached_) named_ = "no quorum: " + named_;
  }

  std::string reason(long long spent_ms) const {
    std::string reason = named_;
    const std::size_t unnamed = tried_ > kEndpointsNamed ? tried_ - kEndpointsNamed : 0;
    if (unnamed > 0) {
      reason += format("; and %llu more tried", static_cast<unsigned long long>(unnamed));
    }
    if (tried_ < count_ && spent_ms >= kEtcdRunMs) {
      reason += format("; %llu not tried in the %d s a run gives the cluster",
                       static_cast<unsigned long long>(count_ - tried_),
                       static_cast<int>(kEtcdRunMs / 1000));
    }
    return reason;
  }

 private:
  std::size_t count_;
  std::size_t tried_ = 0;
  std::size_t reached_ = 0;      // members that took the request
  std::size_t unavailable_ = 0;  // of them, those that could not commit it
  std::string named_;
};

}  // namespace

EtcdStore::EtcdStore(HttpTransport& http, EtcdSettings settings, std::string name)
    : http_(http),
      settings_(std::move(settings)),
      name_(std::move(name)),
      tokens_(settings_.endpoints.size()) {}

HttpAnswer EtcdStore::post(std::size_t index, const char* path, const std::string& body,
                           bool changes) {
  HttpRequest request;
  request.changes = changes;
  request.url = settings_.endpoints[index] + path;
  request.body = body;
  request.tls = settings_.tls;
  // Each request has what is left of the run's time with the cluster, at most its own.
  const long long left = kEtcdRunMs - spent_ms_;
  request.connect_ms = static_cast<int>(std::min<long long>(kEtcdConnectMs, left));
  request.total_ms = static_cast<int>(std::min<long long>(kEtcdRequestMs, left));
  if (!tokens_[index].empty()) request.headers.push_back("Authorization: " + tokens_[index]);
  HttpAnswer answer = http_.post(request);
  spent_ms_ += std::max(answer.elapsed_ms, 1LL);
  return answer;
}

bool EtcdStore::authenticate(std::size_t index, EtcdRefusal& refusal) {
  const Json request = {{"name", settings_.user}, {"password", settings_.password}};
  // A name or password that is no UTF-8 cannot be sent as JSON text: its bad bytes are
  // replaced, and etcd refuses it.
  const HttpAnswer answer = post(index, "/v3/auth/authenticate",
                                 request.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (answer.kind != HttpAnswer::kAnswered || answer.status != 200) {
    refusal = refusal_of(answer);
    if (answer.kind == HttpAnswer::kAnswered)
      refusal.text = "authentication failed: " + refusal.text;
    return false;
  }
  const Json parsed = Json::parse(answer.body, nullptr, false);
  const Json* token = member(parsed, "token");
  if (token == nullptr || !token->is_string() || token->get<std::string>().empty() ||
      token->get<std::string>().find_first_of("\r\n") != std::string::npos) {
    refusal = EtcdRefusal();
    refusal.text = "authentication failed: etcd gave no token";
    refusal.reached = true;
    return false;
  }
  tokens_[index] = token->get<std::string>();
  return true;
}

std::string EtcdStore::without_secrets(std::string text) const {
  std::vector<std::string> secrets = tokens_;
  secrets.push_back(settings_.password);
  secrets.push_back(shown_safely(settings_.password));
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
      text.replace(at, secret.size(), "(hidden)");
      at += 8;
    }
  }
  return text;
}

bool EtcdStore::signed_in(std::size_t index, EtcdRefusal& refusal) {
  return settings_.user.empty() || !tokens_[index].empty() || authenticate(index, refusal);
}

EtcdStore::Reply EtcdStore::call(const char* path, const std::string& body, bool changes) {
  Tries tries(settings_.endpoints.size());
  const auto ended = [&](Reply::Kind kind) {
    Reply reply;
    reply.kind = kind;
    reply.reason = tries.reason(spent_ms_);
    return reply;
  };
  while (tries.more(spent_ms_)) {
    const std::size_t index = tries.next(current_);
    const std::string& endpoint = settings_.endpoints[index];
    EtcdRefusal refusal;
    if (!signed_in(index, refusal)) {
      tries.refused(endpoint, without_secrets(refusal.text), refusal);
      if (refusal.final) return ended(Reply::kFailed);
      continue;
    }
    HttpAnswer answer = post(index, path, body, changes);
    if (answer.kind == HttpAnswer::kAnswered && answer.status == 200) {
      current_ = index;
      Reply reply;
      reply.kind = Reply::kAnswered;
      reply.body = std::move(answer.body);
      reply.date = std::move(answer.date);
      return reply;
    }
    refusal = refusal_of(answer);
    tries.refused(endpoint, without_secrets(refusal.text), refusal);
    // A member that took the request but gave no answer may still carry it out.
    if (changes && answer.kind == HttpAnswer::kNoAnswer) return ended(Reply::kUnknown);
    if (refusal.final) return ended(Reply::kFailed);
    if (changes && answer.kind != HttpAnswer::kNotSent) return ended(Reply::kUnknown);
  }
  tries.all_refused();
  return ended(Reply::kFailed);
}

EtcdStore::Reading EtcdStore::read() {
  Reading reading = fetch();
  if (reading.found == Found::kFailed) {
    reading.message = format("Error: Unable to read control record %s: %s\n", name_.c_str(),
                             reading.reason.c_str());
  }
  return reading;
}

EtcdStore::Reading EtcdStore::fetch() {
  Reading reading;
  const Json request = {{"key", base64_of(settings_.key)}, {"serializable", false}};
  const Reply reply = call("/v3/kv/range", request.dump(), false);
  if (reply.kind != Reply::kAnswered) return failed_reading(reply.reason);
  reading.clock = instant_of_http_date(reply.date);
  const Json answer = Json::parse(reply.body, nullptr, false);
  const Json* kvs = member(answer, "kvs");
  const std::string foreign = not_etcd(answer);
  if (!foreign.empty()) return failed_reading(foreign);
  if (kvs == nullptr || (kvs->is_array() && kvs->empty())) {
    reading.found = Found::kAbsent;
    reading.version = "0";
    return reading;
  }
  if (!kvs->is_array() || kvs->size() != 1) return failed_reading(kNoEtcdAnswer);
  const std::optional<std::int64_t> clock = reading.clock;
  reading = record_of((*kvs)[0]);
  reading.clock = clock;
  return reading;
}

EtcdStore::Listing EtcdStore::list(std::size_t limit) {
  Listing listing;
  const Json request = {{"key", base64_of(settings_.key)},
                        {"range_end", base64_of(range_end_of(settings_.key))},
                        {"limit", limit},
                        {"serializable", false}};
  const Reply reply = call("/v3/kv/range", request.dump(), false);
  if (reply.kind != Reply::kAnswered) {
    listing.reason = reply.reason;
    return listing;
  }
  const Json answer = Json::parse(reply.body, nullptr, false);
  const Json* kvs = member(answer, "kvs");
  const Json* more = member(answer, "more");
  listing.reason = not_etcd(answer);
  if (!listing.reason.empty()) return listing;
  listing.reason = kNoEtcdAnswer;
  if ((kvs != nullptr && !kvs->is_array()) || (more != nullptr && !more->is_boolean())) {
    return listing;
  }
  for (const Json& kv : kvs != nullptr ? *kvs : Json::array()) {
    const Json* key = member(kv, "key");
    std::string bytes;
    if (key == nullptr || !key->is_string() || !bytes_of_base64(key->get<std::string>(), bytes) ||
        !bytes.starts_with(settings_.key) || listing.records.size() == limit) {
      listing.records.clear();
      return listing;
    }
    listing.records.emplace_back(bytes.substr(settings_.key.size()), record_of(kv));
  }
  listing.read = true;
  listing.reason.clear();
  listing.cut = more != nullptr && more->get<bool>();
  return listing;
}

EtcdStore::Writing EtcdStore::lost_answer(const char* doing, const char* at_risk,
                                          const std::string& lost, const std::string& since) {
  Writing writing;
  writing.message = format("Error: The answer to the %s of control record %s was lost (%s)%s: %s\n",
                           doing, name_.c_str(), lost.c_str(), since.c_str(), at_risk);
  return writing;
}

EtcdStore::Writing EtcdStore::transact(const std::string& body, const std::string& version,
                                       const char* doing, const char* at_risk,
                                       std::string_view own) {
  std::string lost;  // why the answer to an earlier try was lost
  for (int attempt = 0; attempt < kLongestWrite; ++attempt) {
    const Reply reply = call("/v3/kv/txn", body, true);
    if (reply.kind == Reply::kFailed) {
      if (!lost.empty()) return lost_answer(doing, at_risk, lost, "");
      Writing writing;
      writing.message = format("Error: Unable to %s control record %s: %s\n", doing, name_.c_str(),
                               reply.reason.c_str());
      return writing;
    }
    if (reply.kind == Reply::kAnswered) {
      Writing writing;
      writing.written = outcome_of(reply.body, writing.version, lost);
      if (writing.written != Written::kFailed) return writing;
      return lost_answer(doing, at_risk, lost, "");
    }
    lost = reply.reason;
    // Whether the write happened shows in the record's revision: unchanged, it did not.
    const Reading again = fetch();
    if (again.found == Found::kFailed) {
      return lost_answer(
          doing, at_risk, lost,
          format(", and the record cannot be read again (%s)", again.reason.c_str()));
    }
    if (again.version != version) {
      if (!own.empty() && again.found == Found::kRecord && again.record == own) {
        Writing writing;
        writing.written = Written::kWritten;
        writing.version = again.version;
        return writing;
      }
      return lost_answer(doing, at_risk, lost, ", and the record has changed since");
    }
  }
  return lost_answer(doing, at_risk, lost, "");
}

EtcdStore::Writing EtcdStore::write_if_unchanged(std::string_view record,
                                                 const std::string& version) {
  const std::string key = base64_of(settings_.key);
  if (version.empty()) {
    // Nothing to compare with is nothing this write may replace.
    Writing refused;
    refused.message = format(
        "Error: Unable to write control record %s: no revision to compare "
        "with\n",
        name_.c_str());
    return refused;
  }
  Json request = {
      {"success", Json::array({{{"request_put", {{"key", key}, {"value", base64_of(record)}}}}})}};
  if (version == "0") {
    request["compare"] = Json::array(
        {{{"key", key}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}}});
  } else {
    request["compare"] = Json::array(
        {{{"key", key}, {"target", "MOD"}, {"result", "EQUAL"}, {"mod_revision", version}}});
  }
  // A record that carries a run's id is that run's alone: found in the store after a lost
  // answer, it is this write's.
  const std::string_view own = read_result(record) ? record : std::string_view();
  return transact(request.dump(), version, "write", "the run may be recorded without its action",
                  own);
}

EtcdStore::Writing EtcdStore::restore(const Reading& former, const std::string& version) {
  const std::string key = base64_of(settings_.key);
  Json put_back = former.found == Found::kRecord
                      ? Json{{"request_put", {{"key", key}, {"value", base64_of(former.record)}}}}
                      : Json{{"request_delete_range", {{"key", key}}}};
  const Json request = {
      {"compare",
       Json::array(
           {{{"key", key}, {"target", "MOD"}, {"result", "EQUAL"}, {"mod_revision", version}}})},
      {"success", Json::array({put_back})}};
  return transact(request.dump(), version, "restore",
                  "the record may keep the next run time of this run");
}

}  // namespace quorvin
