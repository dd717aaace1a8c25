/*
 * Builds, prints, parses and describes the result line of a record. A run calls start_result,
 * later end_result on the same object, and result_line can print it after either step. Both clamp
 * or rewrite their values into the limits that read_result enforces, so a change to a limit or a
 * field touches both directions. Parsing consumes the line from the front, field by field in one
 * fixed order, and gives up at the first mismatch. result_summary asks the system about a process
 * only when the run has not ended and its host is this one.
 */
#include "control/run_result.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace quorvin {
namespace {

// The longest line a reader of the record takes whole.
constexpr std::size_t kLongestLine = 254;

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

constexpr std::size_t kLongestSignal = 12;
constexpr long long kLatestStart = 253402300799LL;  // the last second of the year 9999
constexpr long long kLongestDuration = 9999999999999LL;
constexpr long long kHighestPid = 0xffffffffLL;

// A name as a word of at most `longest` characters: other characters made "_".
std::string as_word(std::string name, std::size_t longest) {
  if (name.empty()) name = "unknown";
  if (name.size() > longest) name.resize(longest);
  for (char& c : name) {
    if (!word_character(c)) c = '_';
  }
  return name;
}

std::string host_word(std::string name) { return as_word(std::move(name), kLongestHost); }

// A whole number of at most `digits` digits from `least` to `most`, and nothing else.
bool read_number(std::string_view text, std::size_t digits, long long least, long long most,
                 long long& value) {
  // The sign is not counted as a digit, so -2147483648 passes with `digits` at 10. The length cap
  // also refuses numbers padded with many zeros, and comparing `end` with the end of the text
  // refuses trailing characters such as "12x".
  const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() <= sign || text.size() - sign > digits) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= least &&
         value <= most;
}

bool is_word(std::string_view text, bool colons) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!word_character(c) && !(colons && c == ':')) return false;
  }
  return true;
}

// Takes "key=value " from the front of `rest`: the value, without its key.
bool take_field(std::string_view& rest, std::string_view key, std::string_view& value) {
  // On another key `rest` stays untouched, which lets read_fields try "status" and then "signal"
  // at the same place. On a match, "pid=42 started=7" gives "42" and leaves "started=7".
  if (rest.size() <= key.size() || rest.substr(0, key.size()) != key || rest[key.size()] != '=') {
    return false;
  }
  rest.remove_prefix(key.size() + 1);
  const std::size_t blank = rest.find(' ');
  value = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  // A blank is only ever followed by another field.
  return blank == std::string_view::npos || !rest.empty();
}

// The line after the first "#" entry, without its line end.
std::optional<std::string_view> line_after_time(std::string_view record) {
  bool after_time = false;
  while (!record.empty()) {
    const std::size_t end = record.find('\n');
    std::string_view line = record.substr(0, end);
    record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The flag is tested before it is set for the current line, so the "#" line itself is never
    // returned. A "#" line with nothing after it gives no line at all.
    if (after_time) return line;
    const std::size_t first = line.find_first_not_of(' ');
    after_time = first != std::string_view::npos && line[first] == '#';
  }
  return std::nullopt;
}

// The fields of a line, in their one order; false at the first that is not as written.
bool read_fields(std::string_view rest, RunResult& result) {
  // `result` may be partly filled when this returns false, as the pid is stored while it is
  // parsed; read_result then drops the whole object.
  std::string_view id, host, pid, started, how, ms;
  long long number = 0;
  if (!take_field(rest, "id", id) || !is_word(id, true)) return false;
  if (!take_field(rest, "host", host) || !is_word(host, false) || host.size() > kLongestHost) {
    return false;
  }
  if (!take_field(rest, "pid", pid) || !read_number(pid, 10, 0, kHighestPid, result.pid)) {
    return false;
  }
  if (!take_field(rest, "started", started) || !read_number(started, 12, 0, kLatestStart, number)) {
    return false;
  }
  result.id = id;
  result.host = host;
  result.started = number;
  // A line that stops after "started" is a run with no end recorded, and `ended` stays false. Once
  // anything follows, both the outcome and "ms" are required.
  if (rest.empty()) return true;
  if (take_field(rest, "status", how)) {
    if (!read_number(how, 10, INT32_MIN, INT32_MAX, number)) return false;
    result.status = static_cast<int>(number);
  } else if (take_field(rest, "signal", how)) {
    if (!is_word(how, false) || how.size() > kLongestSignal) return false;
    result.signal = how;
  } else {
    return false;
  }
  if (!take_field(rest, "ms", ms) || !read_number(ms, 13, 0, kLongestDuration, number)) {
    return false;
  }
  result.ended = true;
  result.duration_ms = number;
  return rest.empty();
}

}  // namespace

RunResult start_result(Environment& environment, Processes& processes, std::int64_t now) {
  RunResult result;
  result.host = host_word(environment.host_name());
  // Clamping keeps each number within the digits and range read_fields accepts: at most 10 digits
  // for the pid and 12 for the start.
  result.pid = std::clamp(processes.process_id(), 0LL, kHighestPid);
  result.started = std::clamp<std::int64_t>(now, 0, kLatestStart);
  // The id is built from the host after host_word, so it holds only word characters and colons, as
  // is_word demands when colons are allowed.
  result.id = format("%s:%lld:%lld:%016llx", result.host.c_str(), result.pid,
                     static_cast<long long>(result.started),
                     static_cast<unsigned long long>(environment.random_bits()));
  return result;
}

void end_result(RunResult& result, const CommandEnd& end, std::int64_t duration_ms) {
  result.ended = true;
  result.status = end.exit_status;
  result.signal = end.signal.empty() ? "" : as_word(end.signal, kLongestSignal);
  result.duration_ms = std::clamp<std::int64_t>(duration_ms, 0, kLongestDuration);
}

std::string result_line(const RunResult& result) {
  // The longest line start_result and end_result can lead to is 226 characters before its line
  // end: 189 up to the start time, 20 for " signal=" with 12 characters, 17 for " ms=" with 13
  // digits. That fits kLongestLine; longer fields must still fit.
  std::string line =
      format("result id=%s host=%s pid=%lld started=%lld", result.id.c_str(), result.host.c_str(),
             result.pid, static_cast<long long>(result.started));
  if (result.ended) {
    // A signal hides the status, so a line read back with a signal has status 0 whatever the exit
    // status was.
    line += result.signal.empty() ? format(" status=%d", result.status)
                                  : format(" signal=%s", result.signal.c_str());
    line += format(" ms=%lld", static_cast<long long>(result.duration_ms));
  }
  return line + "\n";
}

std::optional<RunResult> read_result(std::string_view record) {
  const std::optional<std::string_view> line = line_after_time(record);
  constexpr std::string_view kStart = "result ";
  if (!line || line->size() > kLongestLine || line->substr(0, kStart.size()) != kStart) {
    return std::nullopt;
  }
  RunResult result;
  if (!read_fields(line->substr(kStart.size()), result)) return std::nullopt;
  return result;
}

std::string result_summary(Environment& environment, Processes& processes,
                           const RunResult& result) {
  if (result.ended) {
    if (!result.signal.empty()) return "signal " + result.signal;
    return result.status == 0 ? "ok" : format("status %d", result.status);
  }
  // The local name goes through the same host_word as the stored one, so a cut or rewritten name
  // still matches. A pid means nothing on another host, hence the check before process_alive.
  if (result.host != host_word(environment.host_name())) return "started";
  return processes.process_alive(result.pid) ? "running" : "no result";
}

}  // namespace quorvin
