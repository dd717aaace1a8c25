/*
 * Splits a typed line in one pass from left to right, with one reader for the program name and
 * another for the arguments that follow. Each reader appends to the word it is given and returns
 * the position where scanning goes on. The start positions are collected on the way, because the
 * tails can be cut only once the end of the last word is known.
 */
#include "cli/typed_line.h"

namespace quorvin {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the program name from the start of `line`; gives the position after it.
std::size_t read_program_name(std::string_view line, std::string& name) {
  std::size_t at = 0;
  if (!line.empty() && line[0] == '"') {
    for (at = 1; at < line.size() && line[at] != '"'; ++at) name += line[at];
    return at < line.size() ? at + 1 : at;
  }
  for (; at < line.size() && !is_blank(line[at]); ++at) name += line[at];
  return at;
}

// Reads one argument that begins at `at`; gives the position after it.
std::size_t read_argument(std::string_view line, std::size_t at, std::string& word) {
  bool quoted = false;
  while (at < line.size() && (quoted || !is_blank(line[at]))) {
    const char c = line[at];
    if (c == '\\') {
      std::size_t count = 0;
      while (at + count < line.size() && line[at + count] == '\\') ++count;
      const bool before_quote = at + count < line.size() && line[at + count] == '"';
      // Three backslashes before a quote give one and a literal quote; four give two, and the
      // quote is left for the next turn to open or close quoting.
      word.append(before_quote ? count / 2 : count, '\\');
      at += count;
      if (before_quote && count % 2 == 1) {
        word += '"';
        ++at;
      }
    } else if (c == '"') {
      if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
        word += '"';
        at += 2;
      } else {
        quoted = !quoted;
        ++at;
      }
    } else {
      word += c;
      ++at;
    }
  }
  return at;
}

}  // namespace

TypedLine split_typed_line(std::string_view line) {
  TypedLine typed;
  std::vector<std::size_t> begins = {0};
  typed.words.emplace_back();
  std::size_t at = read_program_name(line, typed.words.back());
  std::size_t last_end = at;
  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) break;
    begins.push_back(at);
    typed.words.emplace_back();
    at = read_argument(line, at, typed.words.back());
    last_end = at;
  }
  // Ending at last_end leaves out blanks typed after the last word.
  for (std::size_t begin : begins) typed.rest.push_back(line.substr(begin, last_end - begin));
  return typed;
}

}  // namespace quorvin
