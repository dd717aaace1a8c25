// What the etcd gateway's answers say, read from their JSON: the records and revisions in
// them, and why a member refused a request or gave no answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace quorvin {

// The words of an answer that holds what no etcd member gives.
inline constexpr const char* kNoEtcdAnswer = "the answer is no etcd answer";

// Why one member did not serve a request: the words shown, whether asking another member
// is of no use, whether the request reached it, and whether the member is one that cannot
// commit (for want of a quorum, or giving no answer in time).
struct EtcdRefusal {
  std::string text;
  bool final = true;
  bool reached = false;
  bool unavailable = false;
};

// The bytes of base64 `text`; false for anything but whole, padded groups of the standard
// alphabet.
bool bytes_of_base64(std::string_view text, std::string& bytes);

// The member `name` of a JSON object; nullptr when `object` is no object or has none.
const nlohmann::json* member(const nlohmann::json& object, const char* name);

// A revision as etcd gives its 64-bit numbers, as JSON strings; a missing one (nullptr) is
// "0". False for anything else.
bool revision_of(const nlohmann::json* value, std::string& revision);

// Why an answer of status 200 is none that a member of etcd gives: each is a JSON object
// with a header. Empty for an etcd answer.
std::string not_etcd(const nlohmann::json& answer);

// What a member's failure to serve a request says. An answer too large at one member is
// as large at every other: asking them is of no use.
EtcdRefusal refusal_of(const HttpAnswer& answer);

}  // namespace quorvin
