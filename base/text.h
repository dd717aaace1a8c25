// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin {

// printf into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Folds A to Z to lower case and leaves every other byte alone, whatever the locale.
constexpr char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// An action as messages show it: "(No action specified)" when there is none.
std::string or_no_action(std::string_view action_text);

// The text with every control character shown as \xHH, byte by byte, so that text from a
// file or the environment cannot reach the terminal as a command to it: the bytes below
// 0x20 but tab, 0x7f to 0x9f where they are no part of a UTF-8 character, the UTF-8
// characters U+0080 to U+009F, and those that turn the direction of the text (U+202E).
std::string shown_safely(std::string_view text);

// The bytes in base64, the standard alphabet with padding.
std::string base64_of(std::string_view bytes);

// The length of the well-formed UTF-8 character at the start of `text`, or 0 when none
// starts there (an overlong form, a surrogate, past U+10FFFF, cut short, or no text).
std::size_t utf8_length(std::string_view text);

// The decimal digits at the start of a text: how many, and their value where it is at
// most the bound the reader was given.
struct Digits {
  std::size_t count = 0;
  std::optional<std::int64_t> value;  // none when past the bound, or when there are none
};

// Reads every digit at the start of `text`, however many; `most` (0 or more) is the
// largest value the caller takes.
Digits read_digits(std::string_view text, std::int64_t most);

// Equality with A to Z folded on both sides.
bool equal_folded(std::string_view a, std::string_view b);

}  // namespace quorvin
