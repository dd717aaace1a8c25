#include "base/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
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
  std::string big(static_cast<size_t>(length) + 1, '\0');
  va_start(args, pattern);
  // The same text again, whose length the first pass gave: it fits, and cannot fail now.
  std::vsnprintf(big.data(), big.size(), pattern, args);
  va_end(args);
  big.resize(static_cast<size_t>(length));
  return big;
}

std::string or_no_action(std::string_view action_text) {
  return action_text.empty() ? std::string("(No action specified)") : std::string(action_text);
}

namespace {

// The characters that set the direction of the text around them: U+061C, U+200E, U+200F,
// U+202A to U+202E and U+2066 to U+2069, in UTF-8.
bool is_direction_control(std::string_view character) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(character[i]); };
  if (character.size() == 2) return at(0) == 0xd8 && at(1) == 0x9c;
  if (character.size() != 3 || at(0) != 0xe2) return false;
  if (at(1) == 0x80) return at(2) == 0x8e || at(2) == 0x8f || (at(2) >= 0xaa && at(2) <= 0xae);
  return at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9;
}

// The C0 and C1 control characters (but tab), as bytes or as UTF-8 U+0080 to U+009F, which
// a terminal may take as commands, and the controls of the text's direction.
bool is_control(std::string_view character) {
  const auto byte = static_cast<unsigned char>(character[0]);
  if (is_direction_control(character)) return true;
  if (character.size() == 2 && byte == 0xc2) {
    return static_cast<unsigned char>(character[1]) <= 0x9f;
  }
  return character.size() == 1 && ((byte < 0x20 && byte != '\t') || (byte >= 0x7f && byte <= 0x9f));
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  if (length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

std::string shown_safely(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    // Printable ASCII, most of any text, is shown as it is, a run at a time.
    size_t plain = 0;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f) ++plain;
    shown.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const size_t length = std::max<size_t>(1, utf8_length(text));
    const std::string_view character = text.substr(0, length);
    if (is_control(character)) {
      for (const char c : character) shown += format("\\x%02x", static_cast<unsigned char>(c));
    } else {
      shown.append(character);
    }
    text.remove_prefix(length);
  }
  return shown;
}

std::string base64_of(std::string_view bytes) {
  static constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t left = bytes.size() - at;
    std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
    text += kBase64[(group >> 18) & 63];
    text += kBase64[(group >> 12) & 63];
    text += left > 1 ? kBase64[(group >> 6) & 63] : '=';
    text += left > 2 ? kBase64[group & 63] : '=';
  }
  return text;
}

Digits read_digits(std::string_view text, std::int64_t most) {
  Digits digits;
  std::int64_t value = 0;
  bool past = false;
  for (; digits.count < text.size() && text[digits.count] >= '0' && text[digits.count] <= '9';
       ++digits.count) {
    const int digit = text[digits.count] - '0';
    // value * 10 + digit > most, asked without computing it.
    past = past || value > most / 10 || (value == most / 10 && digit > most % 10);
    if (!past) value = value * 10 + digit;
  }
  if (digits.count > 0 && !past) digits.value = value;
  return digits;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_lower(a[i]) != fold_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvin
