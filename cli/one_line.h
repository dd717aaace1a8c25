// Arguments as the command line's messages quote them: on one short line.
#pragma once

#include <string>
#include <string_view>

namespace quorvin {

// Whether `text` holds a CR or an LF.
bool has_line_end(const char* text);

// An argument as it can be quoted in a one-line message: CR and LF shown as \r and \n, and
// cut after kLongestQuoted bytes (at the start of a UTF-8 character), saying how many
// bytes were left out.
std::string one_line(std::string_view text);

}  // namespace quorvin
