// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace quorvin {

// printf into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Folds A to Z to lower case and leaves every other byte alone, whatever the locale.
constexpr char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equality with A to Z folded on both sides.
bool equal_folded(std::string_view a, std::string_view b);

}  // namespace quorvin
