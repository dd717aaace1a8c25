#include "base/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace quorvin {
namespace {

TEST(Digits, EveryDigitIsReadAndAValuePastTheBoundIsNone) {
  const struct {
    const char* text;
    std::int64_t most;
    std::size_t count;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"", 9, 0, std::nullopt},
      {"x1", 9, 0, std::nullopt},
      {"0", 0, 1, 0},
      {"1", 0, 1, std::nullopt},
      {"007x", 7, 3, 7},
      {"32767min", 32767, 5, 32767},
      {"32768min", 32767, 5, std::nullopt},
      {"2147483647", INT32_MAX, 10, INT32_MAX},
      {"2147483648", INT32_MAX, 10, std::nullopt},
      {"2147483648", INT32_MAX + 1LL, 10, INT32_MAX + 1LL},
      {"2147483649", INT32_MAX + 1LL, 10, std::nullopt},
      {"9223372036854775807", INT64_MAX, 19, INT64_MAX},
      {"9223372036854775808", INT64_MAX, 19, std::nullopt},
      {"9223372036854775807", 1000, 19, std::nullopt},
      {"18446744073709551617", INT64_MAX, 20, std::nullopt},
      {"18446744073709551617", 1000, 20, std::nullopt},
      {"000000000000000000000000000001", 1, 30, 1},
  };
  for (const auto& c : cases) {
    const Digits digits = read_digits(c.text, c.most);
    EXPECT_EQ(c.count, digits.count) << c.text << " up to " << c.most;
    EXPECT_EQ(c.value, digits.value) << c.text << " up to " << c.most;
  }
}

TEST(Utf8, OnlyTheShortestFormOfACharacterUpToU10ffffIsWellFormed) {
  const struct {
    const char* text;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"a", 0},                 // ASCII is no sequence
      {"\x80", 0},              // a continuation byte first
      {"\xc1\xbf", 0},          // U+007F in two bytes
      {"\xc2\x80", 2},          // U+0080
      {"\xc3\xa9x", 2},         // the length of the first character alone
      {"\xc3", 0},              // cut short
      {"\xc3(", 0},             // no continuation byte
      {"\xe0\x9f\xbf", 0},      // U+07FF in three bytes
      {"\xe0\xa0\x80", 3},      // U+0800
      {"\xed\x9f\xbf", 3},      // U+D7FF
      {"\xed\xa0\x80", 0},      // U+D800, a surrogate
      {"\xed\xbf\xbf", 0},      // U+DFFF
      {"\xee\x80\x80", 3},      // U+E000
      {"\xef\xbf\xbf", 3},      // U+FFFF
      {"\xf0\x8f\xbf\xbf", 0},  // U+FFFF in four bytes
      {"\xf0\x90\x80\x80", 4},  // U+10000
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\xf4\x90\x80\x80", 0},  // U+110000
      {"\xf5\x80\x80\x80", 0},
      {"\xf0\x90\x80", 0},  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.length, utf8_length(c.text)) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace quorvin
