#include "cli/typed_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvin {
namespace {

struct SplitCase {
  std::string line;
  std::vector<std::string> words;
  std::vector<std::string> rest;
};

TEST(TypedLine, SplitsAsTheCRuntimeAndKeepsTheRestAsTyped) {
  const SplitCase cases[] = {
      {"", {""}, {""}},
      {"q.exe", {"q.exe"}, {"q.exe"}},
      {"q.exe @day do.bat",
       {"q.exe", "@day", "do.bat"},
       {"q.exe @day do.bat", "@day do.bat", "do.bat"}},
      // The blanks after the last word are not part of it; those between words are kept.
      {"q.exe  a \t b  ", {"q.exe", "a", "b"}, {"q.exe  a \t b", "a \t b", "b"}},
      // The program name: to the first blank, or between its quotes, backslashes as they are.
      {"\"C:\\Program Files\\q.exe\" /s",
       {"C:\\Program Files\\q.exe", "/s"},
       {"\"C:\\Program Files\\q.exe\" /s", "/s"}},
      {"C:\\a\\\"q.exe x", {"C:\\a\\\"q.exe", "x"}, {"C:\\a\\\"q.exe x", "x"}},
      {"\"q.exe\"x y", {"q.exe", "x", "y"}, {"\"q.exe\"x y", "x y", "y"}},
      // Quotes group blanks and are removed; the rest keeps them.
      {"q \"C:\\users\\John Smith\\b.cmd\" \"x & y\"",
       {"q", "C:\\users\\John Smith\\b.cmd", "x & y"},
       {"q \"C:\\users\\John Smith\\b.cmd\" \"x & y\"",
        "\"C:\\users\\John Smith\\b.cmd\" \"x & y\"", "\"x & y\""}},
      {"q a\"b c\"d", {"q", "ab cd"}, {"q a\"b c\"d", "a\"b c\"d"}},
      {"q \"\" x", {"q", "", "x"}, {"q \"\" x", "\"\" x", "x"}},
      {"q \"a\"\"b\" c", {"q", "a\"b", "c"}, {"q \"a\"\"b\" c", "\"a\"\"b\" c", "c"}},
      // An open quote runs to the end of the line, blanks included.
      {"q \"open  ", {"q", "open  "}, {"q \"open  ", "\"open  "}},
      // Backslashes: 2n before a quote give n, 2n+1 give n and the quote, others stay.
      {"q a\\\\\"b c\"", {"q", "a\\b c"}, {"q a\\\\\"b c\"", "a\\\\\"b c\""}},
      {"q a\\\"b c", {"q", "a\"b", "c"}, {"q a\\\"b c", "a\\\"b c", "c"}},
      {"q a\\\\\\\"b", {"q", "a\\\"b"}, {"q a\\\\\\\"b", "a\\\\\\\"b"}},
      {"q C:\\dir\\ x", {"q", "C:\\dir\\", "x"}, {"q C:\\dir\\ x", "C:\\dir\\ x", "x"}},
      {"q \"C:\\dir\\\\\" x",
       {"q", "C:\\dir\\", "x"},
       {"q \"C:\\dir\\\\\" x", "\"C:\\dir\\\\\" x", "x"}},
      // Other characters are the word's own, bytes outside ASCII included.
      {"q 'a|b' ^& %P% caf\xc3\xa9",
       {"q", "'a|b'", "^&", "%P%", "caf\xc3\xa9"},
       {"q 'a|b' ^& %P% caf\xc3\xa9", "'a|b' ^& %P% caf\xc3\xa9", "^& %P% caf\xc3\xa9",
        "%P% caf\xc3\xa9", "caf\xc3\xa9"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.line);
    const TypedLine typed = split_typed_line(c.line);
    EXPECT_EQ(c.words, typed.words);
    EXPECT_EQ(c.rest, std::vector<std::string>(typed.rest.begin(), typed.rest.end()));
  }
}

}  // namespace
}  // namespace quorvin
