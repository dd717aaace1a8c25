/*
 * Plays an etcd cluster for the code under test. A request comes in through post, which hands it
 * to answer_to and then stamps the Date on what comes back. answer_to records the call, goes
 * through the scripted troubles of the member addressed, and only then reads or changes the key
 * space, by range or transaction. Members share one map of keys and one revision counter, so a
 * write through one is seen at once through another. Keys and values travel in base64 but are
 * stored as plain bytes.
 */
#include "tests/fake_etcd.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace quorvin {
namespace {

using Json = nlohmann::json;

// The tests' own codec, written apart from the one under test.
std::string decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : text) {
    if (c == '=') break;
    // Six bits join at the low end for each character, and a byte leaves once eight are there.
    // "QUI=" gives 16, then 16 * 64 + 20 = 1044, whose top eight of twelve bits are 65, "A"; four
    // bits stay for the next byte, "B".
    value = (value << 6) | static_cast<int>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

std::string encode(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  // Unsigned, so that a byte above 0x7f does not turn negative and spill ones over the bits still
  // waiting in `value`.
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(value >> bits) & 63];
    }
  }
  // Two or four bits can be left over; they are filled up with zeros on the right. "A" leaves 01,
  // which becomes 010000, the second "Q" of "QQ==".
  if (bits > 0) out += alphabet[(value << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

HttpAnswer answered(long status, const Json& body) {
  HttpAnswer answer;
  answer.kind = HttpAnswer::kAnswered;
  answer.status = status;
  answer.body = body.dump();
  return answer;
}

HttpAnswer error(long status, int code, const std::string& message) {
  return answered(status, {{"error", message}, {"code", code}, {"message", message}});
}

HttpAnswer lost() {
  HttpAnswer answer;
  answer.kind = HttpAnswer::kNoAnswer;
  answer.reason = "Operation timed out after 2000 milliseconds with 0 bytes received";
  answer.trouble = HttpAnswer::kTimedOut;
  return answer;
}

// An HTTP date, by the C library, which the code under test does not use for it.
std::string http_date(std::int64_t t) {
  const std::time_t time = static_cast<std::time_t>(t);
  const std::tm fields = *std::gmtime(&time);
  static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekdays[fields.tm_wday],
                fields.tm_mday, months[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour,
                fields.tm_min, fields.tm_sec);
  return text;
}

// Revisions go out as decimal strings, the way JSON carries protobuf's 64-bit integers.
Json header(std::int64_t revision) { return {{"revision", std::to_string(revision)}}; }

}  // namespace

void FakeEtcd::put(const std::string& key, const std::string& value) {
  Entry& entry = keys[key];
  ++revision;
  // Zero marks an entry the map has just made. On a fresh store the first put gives create and mod
  // revision 2; a second put to that key moves only mod_revision, to 3. A key erased and put again
  // gets a new create_revision.
  if (entry.create_revision == 0) entry.create_revision = revision;
  entry.mod_revision = revision;
  entry.value = value;
}

// One key, or with a range end the keys from `key` up to it ("\0": to the last), in key
// order: at most `limit` of them when it is given, and then "more" when there are more.
nlohmann::json FakeEtcd::range(const nlohmann::json& body) const {
  const std::string first = decode(body.at("key"));
  const std::string end = body.contains("range_end") ? decode(body.at("range_end")) : "";
  const auto in_range = [&](const std::string& key) {
    if (end.empty()) return key == first;
    return key >= first && (end == std::string(1, '\0') || key < end);
  };
  const std::size_t limit = body.value("limit", std::size_t{0});
  Json reply = {{"header", header(revision)}};
  Json kvs = Json::array();
  std::size_t count = 0;
  for (const auto& [key, entry] : keys) {
    if (!in_range(key)) continue;
    ++count;
    // Goes on instead of stopping, because the count covers matches beyond the limit too: three
    // keys with limit 2 give two kvs, count "3" and "more".
    if (limit != 0 && kvs.size() == limit) continue;
    kvs.push_back({{"key", encode(key)},
                   {"create_revision", std::to_string(entry.create_revision)},
                   {"mod_revision", std::to_string(entry.mod_revision)},
                   {"version", "1"},
                   {"value", encode(entry.value)}});
  }
  // As etcd's gateway, which leaves out every field that has its default value.
  if (count != 0) {
    reply["kvs"] = kvs;
    reply["count"] = std::to_string(count);
  }
  if (count > kvs.size()) reply["more"] = true;
  return reply;
}

HttpAnswer FakeEtcd::post(const HttpRequest& request) {
  HttpAnswer answer = answer_to(request);
  // The clock is read after the request was carried out, so time that before_txn lets pass shows
  // in the Date. Canned answers are stamped too.
  if (answer.kind == HttpAnswer::kAnswered && clock) answer.date = http_date(clock());
  return answer;
}

HttpAnswer FakeEtcd::answer_to(const HttpRequest& request) {
  requests.push_back(request);
  // The URL must contain "/v3/": what stands before it names the member in the scripted sets,
  // without a trailing slash.
  const size_t path_at = request.url.find("/v3/");
  const std::string member = request.url.substr(0, path_at);
  const std::string path = request.url.substr(path_at);
  const char* kind = path == "/v3/kv/range" ? "range" : path == "/v3/kv/txn" ? "txn" : "auth";
  calls.push_back(std::string(kind) + " " + member);
  // The order from here on decides which trouble wins when a member has several. The request is
  // already recorded, so a test can count tries at members that are down.
  if (down.count(member) != 0) {
    HttpAnswer answer;
    answer.kind = HttpAnswer::kNotSent;
    answer.reason = "Connection refused";
    return answer;
  }
  if (silent.count(member) != 0) {
    HttpAnswer answer = lost();
    answer.reason = "Operation timed out after " + std::to_string(request.total_ms) +
                    " milliseconds with 0 bytes received";
    answer.elapsed_ms = request.total_ms;
    return answer;
  }
  if (no_quorum.count(member) != 0) return error(503, 14, "etcdserver: no leader");
  if (in_front.count(member) != 0) return in_front[member];
  if (canned.count(path) != 0) return canned[path];
  const auto lose = lose_answer.find(member);
  // Lost before anything was carried out: the keys stay as they were, though the caller sees the
  // same timeout as for an answer lost afterwards.
  if (lose != lose_answer.end() && !lose->second) return lost();

  const Json body = Json::parse(request.body);
  if (path == "/v3/auth/authenticate") {
    if (body.at("name") != user || body.at("password") != password) {
      return error(400, 3, "etcdserver: authentication failed, invalid user ID or password");
    }
    return answered(200, {{"header", header(revision)}, {"token", "token-of-" + member}});
  }
  if (!user.empty()) {
    // Tokens are bound to the member that gave them, so one obtained from another member is
    // refused with 401.
    const std::string wanted = "Authorization: token-of-" + member;
    bool found = false;
    for (const std::string& line : request.headers) found = found || line == wanted;
    if (!found) return error(401, 16, "etcdserver: invalid auth token");
  }

  HttpAnswer answer;
  if (path == "/v3/kv/range") {
    answer = answered(200, range(body));
  } else {
    answer = transaction(request.body);
    if (sent_twice > 0) {
      --sent_twice;
      // The second run meets the keys as the first left them. A transaction that demands
      // create_revision "0" and then puts the key succeeds once and fails here, and that failure
      // is what the caller gets.
      answer = transaction(request.body);
    }
  }
  // Only entries set to true get this far, so the work has been done and just its answer is
  // dropped.
  if (lose_answer.count(member) != 0) return lost();
  return answer;
}

HttpAnswer FakeEtcd::transaction(const std::string& text) {
  const Json body = Json::parse(text);
  // Runs before the compares look at the keys, so a write made in it can make them fail. It runs
  // again for a transaction sent twice.
  if (before_txn) before_txn();
  bool succeeded = true;
  for (const Json& compare : body.value("compare", Json::array())) {
    const auto found = keys.find(decode(compare.at("key")));
    // The JSON value stays on the left: nlohmann-json 3.11.3 under C++20 compares a
    // value with a string, not a string with a value.
    if (compare.at("target") == "CREATE") {
      // A missing key counts as revision 0, so comparing with "0" asks that the key not exist.
      const std::int64_t have = found == keys.end() ? 0 : found->second.create_revision;
      succeeded = succeeded && compare.at("create_revision") == std::to_string(have);
    } else {
      const std::int64_t have = found == keys.end() ? 0 : found->second.mod_revision;
      succeeded = succeeded && compare.at("mod_revision") == std::to_string(have);
    }
  }
  Json reply = {{"header", header(revision)}};
  if (succeeded) {
    for (const Json& operation : body.at("success")) {
      if (operation.contains("request_put")) {
        put(decode(operation["request_put"].at("key")),
            decode(operation["request_put"].at("value")));
      } else {
        keys.erase(decode(operation["request_delete_range"].at("key")));
        // Each operation takes a revision of its own, a delete even when the key was not there.
        ++revision;
      }
    }
    // Built anew because the operations moved the revision. When a compare fails, the earlier
    // reply stands, with "succeeded" left out rather than false.
    reply = {{"header", header(revision)}, {"succeeded", true}};
  }
  return answered(200, reply);
}

}  // namespace quorvin
