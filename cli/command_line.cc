#include "cli/command_line.h"

#include <cstring>
#include <string_view>

#include "base/text.h"
#include "cli/action_text.h"
#include "cli/one_line.h"
#include "cli/usage.h"

namespace quorvin {
namespace {

Outcome refuse(Console& os, const std::string& message) {
  os.write_err(message);
  return kError;
}

// A "@" or "#" argument too long for a record; `what` names it in the message.
Outcome refuse_if_too_long(Console& os, const char* argument, const char* what) {
  if (std::strlen(argument) <= kMaxTimeArgument) return std::nullopt;
  return refuse(
      os, format("Error in %s: %s is longer than %llu characters\n", one_line(argument).c_str(),
                 what, static_cast<unsigned long long>(kMaxTimeArgument)));
}

// Reads the digits after option letter t at `letter`. Gives the position after them, or
// nullptr after the error message.
const char* read_seconds(Console& os, const char* letter, std::int32_t& seconds) {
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
  Console& os = session.os.console;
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

Outcome choose_mode(Console& os, const char* argument, Mode mode, RunSettings& settings) {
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
  Console& os = session.os.console;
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
    print_help(os, session.os.environment, kVersion);
    return kRan;
  }
  known = false;
  return std::nullopt;
}

// The words a call of --list or --next cannot go with; gives the status that ends it.
Outcome check_mode(Console& os, const RunSettings& settings) {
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

// An argument that begins with "-" or "/": a long option, or else option letters.
Outcome take_option(Session& session, const char* argument, RunSettings& settings) {
  if (argument[0] == '-' && argument[1] == '-') {
    bool known = false;
    if (Outcome end = long_option(session, argument, settings, known)) return end;
    if (known) return std::nullopt;
  }
  return scan_option(session, argument, settings);
}

// An "@" argument: the interval, given once.
Outcome take_interval(Console& os, const char* argument, RunSettings& settings) {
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
  return std::nullopt;
}

// A "#" argument: the start time, given once.
Outcome take_first_time(Console& os, const char* argument, RunSettings& settings) {
  if (settings.first_time != nullptr) {
    return refuse(os, format("Error in %s: Start time has already been specified by %s\n",
                             one_line(argument).c_str(), settings.first_time));
  }
  if (Outcome end = refuse_if_too_long(os, argument, "The start time")) return end;
  settings.first_time = argument;
  return std::nullopt;
}

// The options, interval and start time up to the action, which is the rest of `args`.
Outcome take_arguments(Session& session, std::span<const char* const> args, RunSettings& settings) {
  Console& os = session.os.console;
  const bool paths_are_actions = session.os.environment.absolute_paths_are_actions();
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const char* argument = args[i];
    if (session.trace_flag == 1) os.write_err(format("Parameter: %s\n", argument));
    if (options_ended || (paths_are_actions && is_path_action(argument))) {
      settings.do_action = args.subspan(i);
      return std::nullopt;
    }
    // "--" ends the options, so that the action may begin with any character.
    if (std::strcmp(argument, "--") == 0) {
      options_ended = true;
      continue;
    }
    Outcome end;
    switch (argument[0]) {
      case '-':
      case '/':
        end = take_option(session, argument, settings);
        break;
      case '@':
        end = take_interval(os, argument, settings);
        break;
      case '#':
        end = take_first_time(os, argument, settings);
        break;
      default:
        settings.do_action = args.subspan(i);
        return std::nullopt;
    }
    if (end) return end;
  }
  return std::nullopt;
}

}  // namespace

Outcome parse_command_line(Session& session, std::span<const char* const> args,
                           RunSettings& settings, std::string& action_text,
                           std::span<const std::string_view> typed) {
  if (Outcome end = take_arguments(session, args, settings)) return end;
  // `typed` holds the typed line from each argument on; the action's is from its first word.
  const std::span<const std::string_view> typed_action =
      typed.empty() ? typed : typed.subspan(args.size() - settings.do_action.size());
  if (Outcome end =
          take_action_text(session.os.console, settings.do_action, typed_action, action_text)) {
    return end;
  }
  return check_mode(session.os.console, settings);
}

}  // namespace quorvin
