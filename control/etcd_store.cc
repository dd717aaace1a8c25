#include "control/etcd_store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "calendar/http_date.h"
#include "base/text.h"
#include "control/control_file.h"
#include "control/file_store.h"
#include "control/run_result.h"

namespace quorvin {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kScheme = "etcd://";
constexpr int kLongestWrite = 3;  // tries of a write whose earlier tries were lost

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// False for anything but whole, padded groups of the standard alphabet.
bool bytes_of_base64(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      const bool last_group = at + 4 == text.size();
      if (c == '=' && last_group && i >= 2 && (padding > 0 || i == 2 || text[at + 3] == '=')) {
        ++padding;
        group <<= 6;
        continue;
      }
      const size_t value = kBase64.find(c);
      if (value == std::string_view::npos || padding > 0) return false;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes += static_cast<char>((group >> 16) & 0xff);
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) bytes += static_cast<char>(group & 0xff);
  }
  return true;
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// etcd gives its 64-bit numbers as JSON strings; a missing one is 0.
bool revision_of(const Json* value, std::string& revision) {
  if (value == nullptr) {
    revision = "0";
    return true;
  }
  if (value->is_number_unsigned()) {
    revision = std::to_string(value->get<std::uint64_t>());
    return true;
  }
  if (!value->is_string()) return false;
  revision = value->get<std::string>();
  return !revision.empty() && revision.size() <= 19 &&
         revision.find_first_not_of("0123456789") == std::string::npos;
}

constexpr const char* kNotEtcd = "not an etcd endpoint";

// What went wrong with a request that got no answer, in words a user can act on, each
// followed by the transport's own text.
std::string words_of(const HttpAnswer& answer) {
  const char* words = nullptr;
  switch (answer.trouble) {
    case HttpAnswer::kOther:
    case HttpAnswer::kTimedOut:
    case HttpAnswer::kTooLarge:
      return answer.reason;
    case HttpAnswer::kNotHttp:
      words = kNotEtcd;
      break;
    case HttpAnswer::kNoClientCertificate:
      words = "no client certificate: the member asks for one (ETCDCTL_CERT, ETCDCTL_KEY)";
      break;
    case HttpAnswer::kClientCertificateRefused:
      words =
          "the member refused the client certificate (ETCDCTL_CERT): it is expired, not yet "
          "valid or of an authority the member does not trust";
      break;
    case HttpAnswer::kUnknownAuthority:
      words =
          "the member's certificate is of an unknown authority (ETCDCTL_CACERT names the CA "
          "that signed it)";
      break;
    case HttpAnswer::kCertificateExpired:
      words = "the member's certificate has expired";
      break;
    case HttpAnswer::kCertificateNotYetValid:
      words = "the member's certificate is not yet valid (or this machine's clock is behind)";
      break;
    case HttpAnswer::kCertificateOutOfTime:
      words = "the member's certificate has expired or is not yet valid";
      break;
    case HttpAnswer::kHostNameMismatch:
      words = "the member's certificate is not for the host name of the endpoint";
      break;
  }
  return std::string(words) + ": " + answer.reason;
}

// Why an answer of status 200 is none that a member of etcd gives: each is a JSON object
// with a header. Empty for an etcd answer.
std::string not_etcd(const Json& answer) {
  if (!answer.is_object()) return std::string(kNotEtcd) + ": its answer is no JSON object";
  const Json* header = member(answer, "header");
  if (header == nullptr || !header->is_object()) {
    return std::string(kNotEtcd) + ": its answer has no etcd header";
  }
  return std::string();
}

EtcdRefusal refusal_of_answer(const HttpAnswer& answer) {
  constexpr int kDeadlineExceeded = 4;
  constexpr int kUnavailable = 14;
  EtcdRefusal refusal;
  refusal.reached = true;
  const Json error = Json::parse(answer.body, nullptr, false);
  const Json* message = member(error, "message");
  if (message == nullptr || !message->is_string()) message = member(error, "error");
  refusal.text = message != nullptr && message->is_string()
                     ? shown_safely(message->get<std::string>())
                     : format("HTTP status %ld", answer.status);
  const Json* code = member(error, "code");
  if (code != nullptr && code->is_number_integer()) {
    const auto value = code->get<std::int64_t>();
    refusal.unavailable = value == kDeadlineExceeded || value == kUnavailable;
    refusal.final = !refusal.unavailable;
  } else {
    refusal.final = answer.status < 500;
    // etcd's errors are JSON: a server whose error below 500 is not speaks something else.
    if (refusal.final && !error.is_object())
      refusal.text = std::string(kNotEtcd) + ": " + refusal.text;
  }
  return refusal;
}

// What a member's failure to serve a request says. An answer too large at one member is
// as large at every other: asking them is of no use.
EtcdRefusal refusal_of(const HttpAnswer& answer) {
  if (answer.kind == HttpAnswer::kAnswered) return refusal_of_answer(answer);
  EtcdRefusal refusal;
  refusal.reached = answer.kind == HttpAnswer::kNoAnswer;
  refusal.text = words_of(answer);
  refusal.final = answer.trouble == HttpAnswer::kTooLarge;
  refusal.unavailable =
      answer.kind == HttpAnswer::kNoAnswer && answer.trouble == HttpAnswer::kTimedOut;
  return refusal;
}

// "host:port" with a port from 1 to 65535.
bool is_host_and_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return false;
  }
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535 &&
         text.substr(0, colon).find_first_of("/?#@ ") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    parts.push_back(part);
    if (comma == std::string_view::npos) return parts;
    list.remove_prefix(comma + 1);
  }
}

bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string bad_name(const std::string& name, const char* why) {
  return format("Error: Bad etcd control record name %s: %s\n", name.c_str(), why);
}

constexpr const char* kNoEtcdAnswer = "the answer is no etcd answer";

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

}  // namespace

bool is_etcd_name(std::string_view name) { return has_prefix(name, kScheme); }

bool etcd_settings(Platform& os, const std::string& name, EtcdSettings& settings,
                   std::string& message) {
  std::string_view rest = std::string_view(name).substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    message = bad_name(name, "it names no key (etcd://HOST:PORT/KEY)");
    return false;
  }
  settings.key = std::string(rest.substr(slash + 1));
  std::string from_environment;
  std::string_view hosts = rest.substr(0, slash);
  if (hosts.empty()) {
    if (!os.environment_variable("ETCDCTL_ENDPOINTS", from_environment) ||
        from_environment.empty()) {
      message = bad_name(name, "it names no endpoint, and ETCDCTL_ENDPOINTS is not set");
      return false;
    }
    hosts = from_environment;
  }

  os.environment_variable("ETCDCTL_CACERT", settings.tls.ca_file);
  os.environment_variable("ETCDCTL_CERT", settings.tls.cert_file);
  os.environment_variable("ETCDCTL_KEY", settings.tls.key_file);
  bool tls = !settings.tls.ca_file.empty();
  std::vector<std::string_view> parts = split(hosts);
  for (std::string_view part : parts) tls = tls || has_prefix(part, "https://");
  for (std::string_view part : parts) {
    while (!part.empty() && part.back() == '/') part.remove_suffix(1);
    std::string scheme = tls ? "https://" : "http://";
    for (std::string_view given : {"http://", "https://"}) {
      if (has_prefix(part, given)) {
        scheme = std::string(given);
        part.remove_prefix(given.size());
      }
    }
    if (!is_host_and_port(part)) {
      message =
          bad_name(name, format("\"%s\" is no HOST:PORT", shown_safely(part).c_str()).c_str());
      return false;
    }
    settings.endpoints.push_back(scheme + std::string(part));
  }

  std::string user;
  if (os.environment_variable("ETCDCTL_USER", user) && !user.empty()) {
    const size_t colon = user.find(':');
    settings.user = user.substr(0, colon);
    if (colon != std::string::npos) {
      settings.password = user.substr(colon + 1);
    } else if (!os.environment_variable("ETCDCTL_PASSWORD", settings.password)) {
      message = format(
          "Error: ETCDCTL_USER gives no password for %s: set it as name:password or in "
          "ETCDCTL_PASSWORD\n",
          name.c_str());
      return false;
    }
  }
  return true;
}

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

EtcdStore::Reply EtcdStore::call(const char* path, const std::string& body, bool changes) {
  Reply reply;
  const std::size_t count = settings_.endpoints.size();
  std::size_t tried = 0;
  // Members that took the request, and of them those that could not commit it or gave no
  // answer in time: when they are all, the cluster has no quorum.
  std::size_t reached = 0;
  std::size_t unavailable = 0;
  // The first few endpoints by name and reason; the rest counted.
  auto note = [&](std::size_t index, const std::string& why) {
    if (tried > kEndpointsNamed) return;
    if (!reply.reason.empty()) reply.reason += "; ";
    reply.reason += settings_.endpoints[index] + ": " + without_secrets(why);
  };
  auto end = [&]() {
    const std::size_t unnamed = tried > kEndpointsNamed ? tried - kEndpointsNamed : 0;
    if (unnamed > 0) {
      reply.reason += format("; and %llu more tried", static_cast<unsigned long long>(unnamed));
    }
    if (tried < count && spent_ms_ >= kEtcdRunMs) {
      reply.reason += format("; %llu not tried in the %d s a run gives the cluster",
                             static_cast<unsigned long long>(count - tried),
                             static_cast<int>(kEtcdRunMs / 1000));
    }
    return reply;
  };
  auto refused = [&](std::size_t index, const EtcdRefusal& refusal) {
    note(index, refusal.text);
    if (refusal.reached) ++reached;
    if (refusal.unavailable) ++unavailable;
  };
  for (; tried < count && spent_ms_ < kEtcdRunMs;) {
    const std::size_t index = (current_ + tried) % count;
    ++tried;
    if (!settings_.user.empty() && tokens_[index].empty()) {
      EtcdRefusal refusal;
      if (!authenticate(index, refusal)) {
        refused(index, refusal);
        if (refusal.final) return end();
        continue;
      }
    }
    HttpAnswer answer = post(index, path, body, changes);
    if (answer.kind == HttpAnswer::kAnswered && answer.status == 200) {
      current_ = index;
      reply.kind = Reply::kAnswered;
      reply.body = std::move(answer.body);
      reply.date = std::move(answer.date);
      return reply;
    }
    const EtcdRefusal refusal = refusal_of(answer);
    refused(index, refusal);
    // A member that took the request but gave no answer may still carry it out.
    if (changes && answer.kind == HttpAnswer::kNoAnswer) {
      reply.kind = Reply::kUnknown;
      return end();
    }
    if (refusal.final) return end();
    if (changes && answer.kind != HttpAnswer::kNotSent) {
      reply.kind = Reply::kUnknown;
      return end();
    }
  }
  if (reached > 0 && unavailable == reached) reply.reason = "no quorum: " + reply.reason;
  return end();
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
        !has_prefix(bytes, settings_.key) || listing.records.size() == limit) {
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

EtcdStore::Writing EtcdStore::transact(const std::string& body, const std::string& version,
                                       const char* doing, const char* at_risk,
                                       std::string_view own) {
  Writing writing;
  std::string lost;  // why the answer to an earlier try was lost
  auto unknown = [&](const char* since) {
    writing.written = Written::kFailed;
    writing.message =
        format("Error: The answer to the %s of control record %s was lost (%s)%s: %s\n", doing,
               name_.c_str(), lost.c_str(), since, at_risk);
    return writing;
  };
  for (int attempt = 0; attempt < kLongestWrite; ++attempt) {
    const Reply reply = call("/v3/kv/txn", body, true);
    if (reply.kind == Reply::kFailed) {
      if (!lost.empty()) return unknown("");
      writing.message = format("Error: Unable to %s control record %s: %s\n", doing, name_.c_str(),
                               reply.reason.c_str());
      return writing;
    }
    if (reply.kind == Reply::kAnswered) {
      const Json answer = Json::parse(reply.body, nullptr, false);
      const Json* succeeded = member(answer, "succeeded");
      const Json* header = member(answer, "header");
      const std::string foreign = not_etcd(answer);
      if (!foreign.empty()) {
        lost = foreign;
      } else if (succeeded == nullptr || (succeeded->is_boolean() && !succeeded->get<bool>())) {
        // An answer that lost a comparison says "succeeded": false, or (as the gateway,
        // which leaves out a false) nothing at all.
        writing.written = Written::kChanged;
      } else if (succeeded->is_boolean() && succeeded->get<bool>() && header != nullptr &&
                 revision_of(member(*header, "revision"), writing.version)) {
        writing.written = Written::kWritten;
      }
      if (writing.written != Written::kFailed) return writing;
      if (foreign.empty()) lost = kNoEtcdAnswer;
      return unknown("");
    }
    lost = reply.reason;
    // Whether the write happened shows in the record's revision: unchanged, it did not.
    const Reading again = fetch();
    if (again.found == Found::kFailed) {
      return unknown(
          format(", and the record cannot be read again (%s)", again.reason.c_str()).c_str());
    }
    if (again.version != version) {
      if (!own.empty() && again.found == Found::kRecord && again.record == own) {
        writing.written = Written::kWritten;
        writing.version = again.version;
        return writing;
      }
      return unknown(", and the record has changed since");
    }
  }
  return unknown("");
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

StoredRecord stored_record_of(const EtcdStore::Reading& reading) {
  StoredRecord record;
  switch (reading.found) {
    case EtcdStore::Found::kRecord:
      record.result = ReadResult::kRead;
      break;
    case EtcdStore::Found::kAbsent:
      record.result = ReadResult::kAbsent;
      break;
    case EtcdStore::Found::kFailed:
      record.result = ReadResult::kFailed;
      break;
  }
  record.bytes = reading.record;
  record.version = reading.version;
  record.reason = reading.reason;
  record.message = reading.message;
  record.clock = reading.clock;
  return record;
}

StoredRecord EtcdRecordStore::read() { return stored_record_of(etcd_.read()); }

StoreResult EtcdRecordStore::result_of(const EtcdStore::Writing& writing, std::string_view own) {
  StoreResult result;
  switch (writing.written) {
    case EtcdStore::Written::kWritten:
      result.status = StoreResult::kWritten;
      result.version = writing.version;
      break;
    case EtcdStore::Written::kChanged:
      // Another run came first: what it stored is what this run decides from again.
      result.status = StoreResult::kChanged;
      result.found = read();
      if (result.found.result == ReadResult::kFailed) {
        result.status = StoreResult::kFailed;
        result.step = StoreResult::kRead;
        result.message = result.found.message;
      } else if (!own.empty() && result.found.result == ReadResult::kRead &&
                 result.found.bytes == own) {
        // Unless it is this very record: a copy of the write, sent again by the transport
        // after the write took, lost the compare against the write itself.
        result.status = StoreResult::kWritten;
        result.version = result.found.version;
        result.found = StoredRecord();
      }
      break;
    case EtcdStore::Written::kFailed:
      result.status = StoreResult::kFailed;
      result.message = writing.message;
      break;
  }
  return result;
}

StoreResult EtcdRecordStore::write_if_unchanged(const std::string& version,
                                                std::string_view bytes) {
  return result_of(etcd_.write_if_unchanged(bytes, version),
                   read_result(bytes) ? bytes : std::string_view());
}

StoreResult EtcdRecordStore::restore(const std::string& version, const StoredRecord& previous) {
  EtcdStore::Reading former;
  former.found =
      previous.result == ReadResult::kRead ? EtcdStore::Found::kRecord : EtcdStore::Found::kAbsent;
  former.record = previous.bytes;
  former.version = previous.version;
  return result_of(etcd_.restore(former, version));
}

}  // namespace quorvin
