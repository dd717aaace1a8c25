/*
 * Turns what an etcd member sent back into plain values, or into the reason why there are none.
 * refusal_of handles failures: it separates an answer with a bad status from a request without an
 * answer, and sets the flags that tell a caller whether another member is worth asking. The other
 * functions take JSON or base64 apart and report a bad shape through their results.
 */
#include "control/etcd_answer.h"

#include "base/text.h"

namespace quorvin {
namespace {

using Json = nlohmann::json;

// A character's position is its 6-bit value: "A" is 0, "a" 26, "0" 52 and "/" 63. "=" is not in
// it, so misplaced padding fails the lookup.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr const char* kNotEtcd = "not an etcd endpoint";

// What went wrong with a request that got no answer, in words a user can act on, each
// followed by the transport's own text.
std::string words_of(const HttpAnswer& answer) {
  // There is no default case: a new kind of trouble needs its own words here, since a std::string
  // cannot be built from nullptr.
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
// An answer with a status other than 200: etcd's error, or what a server that is no etcd
// member said instead.
EtcdRefusal refusal_of_answer(const HttpAnswer& answer) {
  // gRPC status codes, which the gateway passes on in the "code" field of its errors.
  constexpr int kDeadlineExceeded = 4;
  constexpr int kUnavailable = 14;
  EtcdRefusal refusal;
  refusal.reached = true;
  // With exceptions off, a body that is not JSON gives a discarded value. That is no object, so
  // member finds nothing in it and the HTTP status is shown instead.
  const Json error = Json::parse(answer.body, nullptr, false);
  const Json* message = member(error, "message");
  if (message == nullptr || !message->is_string()) message = member(error, "error");
  refusal.text = message != nullptr && message->is_string()
                     ? shown_safely(message->get<std::string>())
                     : format("HTTP status %ld", answer.status);
  const Json* code = member(error, "code");
  if (code != nullptr && code->is_number_integer()) {
    const auto value = code->get<std::int64_t>();
    // The code outranks the HTTP status: 14 lets another member be asked, while 7 is final even
    // under status 503.
    refusal.unavailable = value == kDeadlineExceeded || value == kUnavailable;
    refusal.final = !refusal.unavailable;
  } else {
    // Without a code the status decides: 503 lets another member be asked, 404 does not. A
    // plain-text 404 reads "not an etcd endpoint: HTTP status 404".
    refusal.final = answer.status < 500;
    // etcd's errors are JSON: a server whose error below 500 is not speaks something else.
    if (refusal.final && !error.is_object())
      refusal.text = std::string(kNotEtcd) + ": " + refusal.text;
  }
  return refusal;
}

}  // namespace

// Empty text is valid and gives no bytes. On false, `bytes` may hold the groups decoded so far.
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
        // The zero bits keep the earlier values in place, so the shifts below also fit a padded
        // group.
        group <<= 6;
        continue;
      }
      const size_t value = kBase64.find(c);
      // Refuses a letter after padding too, as in "TQ=A".
      if (value == std::string_view::npos || padding > 0) return false;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Four values make 24 bits, and each "=" takes one byte off the end: "TWE=" gives "Ma", "TQ=="
    // gives "M".
    bytes += static_cast<char>((group >> 16) & 0xff);
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xff);
    if (padding < 1) bytes += static_cast<char>(group & 0xff);
  }
  return true;
}

// The pointer leads into `object`, which must outlive it. A member whose value is JSON null is
// found, not nullptr.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool revision_of(const Json* value, std::string& revision) {
  // Protobuf's JSON form may leave out a number that is 0, so a missing revision is no error.
  if (value == nullptr) {
    // Assigned as one character: GCC 12 warns of an overlap (a false one) in the
    // assignment of a literal here.
    revision.assign(1, '0');
    return true;
  }
  if (value->is_number_unsigned()) {
    revision = std::to_string(value->get<std::uint64_t>());
    return true;
  }
  if (!value->is_string()) return false;
  revision = value->get<std::string>();
  // The largest signed 64-bit number, 9223372036854775807, has 19 digits. On false, `revision` may
  // hold the refused text.
  return !revision.empty() && revision.size() <= 19 &&
         revision.find_first_not_of("0123456789") == std::string::npos;
}

std::string not_etcd(const Json& answer) {
  if (!answer.is_object()) return std::string(kNotEtcd) + ": its answer is no JSON object";
  const Json* header = member(answer, "header");
  if (header == nullptr || !header->is_object()) {
    return std::string(kNotEtcd) + ": its answer has no etcd header";
  }
  return std::string();
}

EtcdRefusal refusal_of(const HttpAnswer& answer) {
  if (answer.kind == HttpAnswer::kAnswered) return refusal_of_answer(answer);
  EtcdRefusal refusal;
  // Reached but without an answer: whether a write took effect is not known.
  refusal.reached = answer.kind == HttpAnswer::kNoAnswer;
  refusal.text = words_of(answer);
  // `final` starts out true in the struct; here only an answer too large keeps it so, and any
  // other trouble lets the next member be asked.
  refusal.final = answer.trouble == HttpAnswer::kTooLarge;
  refusal.unavailable =
      answer.kind == HttpAnswer::kNoAnswer && answer.trouble == HttpAnswer::kTimedOut;
  return refusal;
}

}  // namespace quorvin
