// The reader of the compiled zone files that the C library's calendar uses.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace quorvin {

// Reads a compiled zone file, version 2 or later (64-bit times), into `table`. Files with
// leap seconds (their clock is not plain arithmetic) and malformed ones are refused; the
// changes and offsets are taken as written, whatever their size.
bool parse_zone_file(std::string_view data, ZoneTable& table);

}  // namespace quorvin
