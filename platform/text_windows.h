// Text across Windows' own calls, which take UTF-16: the run logic keeps UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quorvin {

// UTF-16 to UTF-8 and back; a broken sequence becomes U+FFFD.
std::string utf8_of(std::wstring_view text);
std::wstring utf16_of(std::string_view text);

}  // namespace quorvin
