#include "cli/command_line.h"

#include <cstring>
#include <string_view>

#include "base/text.h"
#include "cli/usage.h"

namespace quorvin {
namespace {

bool has_line_end(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// The most bytes of an argument that a message quotes; a longer argument is cut there, so
// that a refused argument of any size gives a message of one short line.
constexpr std::size_t kLongestQuoted = 256;

// An argument as it can be quoted in a one-line message: CR and LF shown as \r and \n, and
// cut after kLongestQuoted bytes (at the start of a UTF-8 character), saying how many
// bytes were left out.
std::string one_line(std::string_view text) {
  std::size_t kept = text.size();
  if (kept > kLongestQuoted) {
    kept = kLongestQuoted;
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  }
  std::string shown;
  for (const char c : text.substr(0, kept)) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  if (kept < text.size()) {
    shown += format("... (%llu more bytes)", static_cast<unsigned long long>(text.size() - kept));
  }
  return shown;
}

Outcome refuse(Platform& os, const std::string& message) {
  os.write_err(message);
  return kError;
}

// A "@" or "#" argument too long for a record; `what` names it in the message.
Outcome refuse_if_too_long(Platform& os, const char* argument, const char* what) {
  if (std::strlen(argument) <= kMaxTimeArgument) return std::nullopt;
  return refuse(
      os, format("Error in %s: %s is longer than %llu characters\n", one_line(argument).c_str(),
                 what, static_cast<unsigned long long>(kMaxTimeArgument)));
}

// Reads the digits after option letter t at `letter`. Gives the position after them, or
// nullptr after the error message.
const char* read_seconds(Platform& os, const char* letter, std::int32_t& seconds) {
  const Digits digits = read_digits(letter + 1, INT32_MAX);
  if (digits.value.value_or(0) == 0) {
    const std::string text = one_line({letter, digits.count + 1});
    os.write_err(format("Error in option %s - should define time in seconds\n", text.c_str()));
    return nullptr;
  }
  seconds = static_cast<std::int32_t>(*digits.value);
  return letter + 1 + digits.count;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Scans the letters of one option argument. A letter no option has ends the scan with
// "Illegal option", unless the argument is a word after "--": that is named as a whole, as
// a long option that does not exist.
Outcome scan_option(Session& session, const char* argument, RunSettings& settings) {
  const bool long_word = argument[0] == '-' && argument[1] == '-' && is_ascii_letter(argument[2]);
  Platform& os = session.os;
  int negate_next = 0;
  for (const char* at = argument + 1; *at != '\0';) {
    const int negated = negate_next;
    negate_next = 0;
    switch (fold_lower(*at)) {
      case '!':
      case '~':
        negate_next = negated ? 0 : 1;
        break;
      case '\'':
        session.trace_flag = negated ? 0 : 1;
        break;
      case '-':
      case '/':
        break;
      case '?':
      case 'h':
        if (!negated) {
          print_usage(os, kVersion);
          return 0;
        }
        break;
      case 'i':
        // The name starts at the third character, whatever the first two are.
        if (argument[2] == '\0') {
          return refuse(os, format("Error in option %s: /i must specify a filename \n", argument));
        }
        settings.control_file_name = argument + 2;
        settings.named_files.push_back(argument + 2);
        return std::nullopt;
      case 'p':
        settings.prompt_flag = negated ? -1 : 1;
        break;
      case 'r':
        settings.reset_flag = negated ? -1 : 1;
        break;
      case 's':
        settings.silent_flag = negated ? -1 : 1;
        break;
      case 't':
        at = read_seconds(os, at, settings.prompt_seconds);
        if (at == nullptr) return kError;
        continue;
      default:
        if (long_word) {
          return refuse(os, format("Error: Unknown option %s; quorvin --help lists the options\n",
                                   one_line(argument).c_str()));
        }
        return refuse(os, format("Illegal option %c\n", *at));
    }
    ++at;
  }
  return std::nullopt;
}

// Reads the N of "--next=N" at `digits`; false when it is no number from 1 to the most.
bool read_run_times(const char* digits, std::int32_t& count) {
  const Digits read = read_digits(digits, kMostNextRunTimes);
  if (read.value.value_or(0) < 1 || digits[read.count] != '\0') return false;
  count = static_cast<std::int32_t>(*read.value);
  return true;
}

Outcome choose_mode(Platform& os, const char* argument, Mode mode, RunSettings& settings) {
  if (settings.mode != Mode::kRun && settings.mode != mode) {
    return refuse(os, format("Error in %s: --list and --next cannot be used together\n", argument));
  }
  settings.mode = mode;
  return std::nullopt;
}

// The long options. Each holds a letter that no option argument may hold, so no command
// line that worked before them means something else now; --help, which showed the usage
// text, still shows a help. Sets `known` when `argument` is one of them; any other is read
// as option letters.
Outcome long_option(Session& session, const char* argument, RunSettings& settings, bool& known) {
  Platform& os = session.os;
  const std::string_view name = argument;
  known = true;
  if (name == "--list") return choose_mode(os, argument, Mode::kList, settings);
  if (name == "--retry-failed") {
    settings.retry_failed = true;
    return std::nullopt;
  }
  if (name == "--json") {
    settings.json = true;
    return std::nullopt;
  }
  if (name == "--next" || name.starts_with("--next=")) {
    if (name.size() > 6 && !read_run_times(argument + 7, settings.next_count)) {
      return refuse(os, format("Error in %s: --next takes a number of run times from 1 to %d\n",
                               argument, static_cast<int>(kMostNextRunTimes)));
    }
    return choose_mode(os, argument, Mode::kNext, settings);
  }
  if (name == "--version") {
    os.write_out(format("quorvin %s\n", kVersion));
    return kRan;
  }
  if (name == "--help") {
    print_help(os, kVersion);
    return kRan;
  }
  known = false;
  return std::nullopt;
}

// The words a call of --list or --next cannot go with; gives the status that ends it.
Outcome check_mode(Platform& os, const RunSettings& settings) {
  if (settings.json && settings.mode != Mode::kList) {
    return refuse(os, "Error in --json: only --list prints JSON\n");
  }
  if (settings.mode != Mode::kList) return std::nullopt;
  const char* extra = settings.do_interval != nullptr  ? settings.do_interval
                      : settings.first_time != nullptr ? settings.first_time
                      : !settings.do_action.empty()    ? settings.do_action[0]
                                                       : nullptr;
  if (extra == nullptr) return std::nullopt;
  return refuse(
      os,
      format("Error in %s: --list shows every job; it takes no interval, first time or action\n",
             one_line(extra).c_str()));
}

// Whether an argument that begins with "/" is a path such as /home/ann/backup.sh rather
// than option letters: it holds a second "/", and before it a character that no option
// letter reads (digits count only right after a t). An i before such a character makes the
// rest a file name, whatever it holds. Read as options, such an argument could only end in
// an error or the help text, so no working command line changes meaning.
bool is_path_action(const char* argument) {
  if (argument[0] != '/') return false;
  const char* const end = std::strchr(argument + 1, '/');
  if (end == nullptr) return false;
  bool in_seconds = false;
  for (const char* at = argument + 1; at != end; ++at) {
    const char letter = fold_lower(*at);
    if (letter == 'i') return false;
    if (in_seconds && letter >= '0' && letter <= '9') continue;
    in_seconds = letter == 't';
    if (std::strchr("!~'-?hprst", letter) == nullptr) return true;
  }
  return false;
}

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

Outcome refuse_long_action(Platform& os, const char* word) {
  return refuse(
      os, format("Error in %s: The action is longer than %llu characters\n", one_line(word).c_str(),
                 static_cast<unsigned long long>(kMaxActionText)));
}

// A line end would end the action's line in the control file.
Outcome check_action_words(Platform& os, std::span<const char* const> words) {
  for (const char* word : words) {
    if (has_line_end(word)) {
      return refuse(
          os, format("Error in %s: An action cannot hold a line end\n", one_line(word).c_str()));
    }
  }
  return std::nullopt;
}

// The action for /bin/sh, each word followed by one blank.
Outcome join_for_shell(Platform& os, std::span<const char* const> words, std::string& action_text) {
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
Outcome take_as_typed(Platform& os, std::span<const char* const> words,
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

Outcome parse_command_line(Session& session, std::span<const char* const> args,
                           RunSettings& settings, std::string& action_text,
                           std::span<const std::string_view> typed) {
  Platform& os = session.os;
  const bool paths_are_actions = os.absolute_paths_are_actions();
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const char* argument = args[i];
    if (session.trace_flag == 1) os.write_err(format("Parameter: %s\n", argument));
    if (options_ended || (paths_are_actions && is_path_action(argument))) {
      settings.do_action = args.subspan(i);
      break;
    }
    // "--" ends the options, so that the action may begin with any character.
    if (std::strcmp(argument, "--") == 0) {
      options_ended = true;
      continue;
    }
    switch (argument[0]) {
      case '-':
      case '/':
        if (argument[0] == '-' && argument[1] == '-') {
          bool known = false;
          if (Outcome end = long_option(session, argument, settings, known)) return end;
          if (known) continue;
        }
        if (Outcome end = scan_option(session, argument, settings)) return end;
        continue;
      case '@':
        if (settings.do_interval != nullptr) {
          return refuse(os, format("Error in %s: Time interval has already been specified by %s\n",
                                   one_line(argument).c_str(), settings.do_interval));
        }
        if (has_line_end(argument)) {
          return refuse(os, format("Error in %s: A time interval cannot hold a line end\n",
                                   one_line(argument).c_str()));
        }
        if (Outcome end = refuse_if_too_long(os, argument, "The time interval")) return end;
        settings.do_interval = argument;
        continue;
      case '#':
        if (settings.first_time != nullptr) {
          return refuse(os, format("Error in %s: Start time has already been specified by %s\n",
                                   one_line(argument).c_str(), settings.first_time));
        }
        if (Outcome end = refuse_if_too_long(os, argument, "The start time")) return end;
        settings.first_time = argument;
        continue;
      default:
        settings.do_action = args.subspan(i);
        break;
    }
    break;
  }

  if (Outcome end = check_action_words(os, settings.do_action)) return end;
  const size_t first_action = args.size() - settings.do_action.size();
  if (Outcome end = typed.empty() ? join_for_shell(os, settings.do_action, action_text)
                                  : take_as_typed(os, settings.do_action,
                                                  typed.subspan(first_action), action_text)) {
    return end;
  }
  return check_mode(os, settings);
}

}  // namespace quorvin
