/*
 * Builds formatted strings and escapes or compares text, keeping no state between calls.
 */
#include "cli/text.h"

#include <cstdarg>
#include <cstdio>

namespace quorvin {

std::string format(const char* pattern, ...) {
  char small[256];
  std::va_list args;
  va_start(args, pattern);
  int length = std::vsnprintf(small, sizeof small, pattern, args);
  va_end(args);
  if (length < 0) return std::string();
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
  // The extra byte is for the terminating NUL that vsnprintf writes: a 300-character result needs
  // 301 bytes, and the resize below drops the last.
  std::string big(static_cast<size_t>(length) + 1, '\0');
  // The first pass used up the argument list, so it must be started again.
  va_start(args, pattern);
  std::vsnprintf(big.data(), big.size(), pattern, args);
  va_end(args);
  big.resize(static_cast<size_t>(length));
  return big;
}

std::string or_no_action(std::string_view action_text) {
  return action_text.empty() ? std::string("(No action specified)") : std::string(action_text);
}

std::string shown_safely(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab and bytes from 0x80 up pass unchanged, so UTF-8 survives; an escape byte becomes \x1b.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      shown += format("\\x%02x", byte);
    } else {
      shown += c;
    }
  }
  return shown;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_lower(a[i]) != fold_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvin
