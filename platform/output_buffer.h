// Standard output held back until 4 kB have gathered, a line goes to standard error or
// the run ends, so that a run's lines go out in few writes and in their order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvin {

class OutputBuffer {
 public:
  // Keeps `text`; true once enough has gathered to be written now.
  bool keep(std::string_view text) {
    held_.append(text);
    return held_.size() >= kWriteAt;
  }
  // Hands what is held to `write` and forgets it, however the write went.
  template <typename Write>
  void drain(Write&& write) {
    if (held_.empty()) return;
    write(std::string_view(held_));
    held_.clear();
  }

 private:
  static constexpr std::size_t kWriteAt = 4096;
  std::string held_;
};

}  // namespace quorvin
