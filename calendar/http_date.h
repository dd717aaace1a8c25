// The instant an HTTP Date header names, in its one preferred form
// ("Sun, 06 Nov 1994 08:49:37 GMT"), as every current server sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvin {

// The instant of `text`; nothing for any other form or a date that does not exist.
std::optional<std::int64_t> instant_of_http_date(std::string_view text);

}  // namespace quorvin
