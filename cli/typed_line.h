// A command line that the system hands a program as one text, as Windows does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// The words of a command line, split as the Microsoft C runtime splits it, and for each
// word the text from where it begins to the end of the last word, exactly as typed.
struct TypedLine {
  std::vector<std::string> words;      // the program name first
  std::vector<std::string_view> rest;  // one per word, pointing into the line
};

// Splits `line`: the program name runs to the first blank or tab, or between its quotes;
// then blanks and tabs outside quotes end a word, a quote begins or ends quoted text, two
// quotes inside quoted text give one quote, 2n backslashes before a quote give n
// backslashes, 2n+1 give n and a literal quote, and other backslashes stay as they are.
TypedLine split_typed_line(std::string_view line);

}  // namespace quorvin
