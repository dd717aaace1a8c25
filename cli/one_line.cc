#include "cli/one_line.h"

#include <cstring>

#include "base/text.h"

namespace quorvin {
namespace {

// The most bytes of an argument that a message quotes; a longer argument is cut there, so
// that a refused argument of any size gives a message of one short line.
constexpr std::size_t kLongestQuoted = 256;

}  // namespace

bool has_line_end(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

std::string one_line(std::string_view text) {
  std::size_t kept = text.size();
  if (kept > kLongestQuoted) {
    kept = kLongestQuoted;
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  }
  std::string shown;
  for (const char c : text.substr(0, kept)) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  if (kept < text.size()) {
    shown += format("... (%llu more bytes)", static_cast<unsigned long long>(text.size() - kept));
  }
  return shown;
}

}  // namespace quorvin
