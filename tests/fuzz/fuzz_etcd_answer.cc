// Any answers from an etcd member (to the read, the write and the read after it) through a
// whole run on an etcd record: never a crash, and the action only after a write that etcd
// said succeeded.
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_common.h"

namespace {

// Gives the pieces of the input, split at NUL, as the answers in turn: with status 503 and
// the rest as the body when a piece begins with "!", else with status 200.
class ScriptedMember : public quorvin::HttpTransport {
 public:
  explicit ScriptedMember(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  quorvin::HttpAnswer post(const quorvin::HttpRequest& request) override {
    quorvin::HttpAnswer answer;
    if (next_ >= answers_.size()) return answer;  // not sent
    const std::string& piece = answers_[next_++];
    answer.kind = quorvin::HttpAnswer::kAnswered;
    const bool refused = !piece.empty() && piece[0] == '!';
    answer.status = refused ? 503 : 200;
    answer.body = refused ? piece.substr(1) : piece;
    if (request.url.find("/v3/kv/txn") != std::string::npos && answer.status == 200) {
      const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
      const auto succeeded = body.is_object() ? body.find("succeeded") : body.end();
      if (succeeded != body.end() && *succeeded == true) ++successes;
    }
    return answer;
  }
  int successes = 0;

 private:
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  quorvin::FakePlatform os;
  quorvin::prepare(os);
  ScriptedMember member(quorvin::split_arguments(data, size));
  os.transport = &member;
  const int status = quorvin::run_with(os, {"/ietcd://a:1/day", "@day", "do.bat"});
  if (status != 0 && status != 1 && status != 255) __builtin_trap();
  if (status == 0 && (os.commands.size() != 1 || member.successes == 0)) __builtin_trap();
  if (status != 0 && !os.commands.empty()) __builtin_trap();
  return 0;
}
