#include "cli/action_text.h"

#include <cstring>

#include "base/settings.h"
#include "base/text.h"
#include "cli/one_line.h"

namespace quorvin {
namespace {

// Whether /bin/sh reads `word` back as this same word, unquoted: it holds only letters,
// digits, bytes outside ASCII and characters that are neither blanks nor operators, nor
// quote, expand or glob, and it does not begin a comment.
bool shell_reads_as_itself(std::string_view word) {
  if (word.empty() || word[0] == '#') return false;
  for (char c : word) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9')) {
      continue;
    }
    if (std::strchr("_-./:@%+,=#", c) == nullptr) return false;
  }
  return true;
}

// Whether /bin/sh, finding `word` first on a line, reads it as its own syntax rather than
// as the command: a reserved word (for, if, !, {, ...) or an assignment (NAME=value).
bool shell_syntax_first(std::string_view word) {
  static constexpr std::string_view kReserved[] = {
      "!",  "{",  "}",    "case",  "do",    "done", "elif", "else", "esac",   "fi",       "for",
      "if", "in", "then", "until", "while", "[[",   "]]",   "time", "select", "function", "coproc"};
  for (std::string_view reserved : kReserved) {
    if (word == reserved) return true;
  }
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const auto name_character = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (!first && c >= '0' && c <= '9');
  };
  for (size_t i = 0; i < equals; ++i) {
    if (!name_character(word[i], i == 0)) return false;
  }
  return true;
}

// `word` in single quotes, each of its own single quotes written as '\''.
std::string shell_quoted(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

Outcome refuse_long_action(Console& os, const char* word) {
  os.write_err(format("Error in %s: The action is longer than %llu characters\n",
                      one_line(word).c_str(), static_cast<unsigned long long>(kMaxActionText)));
  return kError;
}

// A line end would end the action's line in the control file.
Outcome check_action_words(Console& os, std::span<const char* const> words) {
  for (const char* word : words) {
    if (has_line_end(word)) {
      os.write_err(
          format("Error in %s: An action cannot hold a line end\n", one_line(word).c_str()));
      return kError;
    }
  }
  return std::nullopt;
}

// The action for /bin/sh, each word followed by one blank.
Outcome join_for_shell(Console& os, std::span<const char* const> words, std::string& action_text) {
  action_text.clear();
  for (const char* word : words) {
    // The first word is the command: one the shell would take as its own syntax is quoted
    // too, so that `A=b env` runs a command named A=b rather than env with A set.
    const bool as_itself =
        shell_reads_as_itself(word) && !(word == words[0] && shell_syntax_first(word));
    const std::string piece = words.size() == 1 || as_itself ? word : shell_quoted(word);
    // Cutting the action short would run another command, so a long one is refused.
    if (action_text.size() + piece.size() + 1 > kMaxActionText) {
      return refuse_long_action(os, word);
    }
    action_text += piece;
    action_text += ' ';
  }
  return std::nullopt;
}

// The action as typed from its first word, `rest[0]`, followed by one blank. `rest[i]` is
// the typed text from word i on.
Outcome take_as_typed(Console& os, std::span<const char* const> words,
                      std::span<const std::string_view> rest, std::string& action_text) {
  action_text.clear();
  if (words.empty()) return std::nullopt;
  const std::string_view all = rest[0];
  if (all.size() + 1 > kMaxActionText) {
    // Named, as for the shell, by the first word that does not fit: word i ends where the
    // blanks before word i + 1 begin.
    for (size_t i = 0; i < words.size(); ++i) {
      size_t end = all.size();
      if (i + 1 < words.size()) {
        end = all.size() - rest[i + 1].size();
        while (end > 0 && (all[end - 1] == ' ' || all[end - 1] == '\t')) --end;
      }
      if (end + 1 > kMaxActionText) return refuse_long_action(os, words[i]);
    }
  }
  action_text.assign(all);
  action_text += ' ';
  return std::nullopt;
}

}  // namespace

Outcome take_action_text(Console& os, std::span<const char* const> words,
                         std::span<const std::string_view> typed, std::string& action_text) {
  if (Outcome end = check_action_words(os, words)) return end;
  if (typed.empty()) return join_for_shell(os, words, action_text);
  return take_as_typed(os, words, typed, action_text);
}

}  // namespace quorvin
