// The result line: what a record tells of the last run that started, on the line after its
// "#" line, where a reader of the three lines never looks.
//
//   result id=web1:4242:1798209000:9f3c2a71d04be615 host=web1 pid=4242 started=1798209000
//       status=0 ms=1520
//
// (one line), with "status=N" or "signal=NAME" and "ms=N" only once the action has ended.
// Every value is a word of letters, digits, ".", "_", "-" and ":", so the line is shown as
// it is; a line of any other form is no result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace quorvin {

struct RunResult {
  std::string id;    // unique to the run: its host, process, start and random bits
  std::string host;  // the host's name, as a word of at most kLongestHost characters
  long long pid = 0;
  std::int64_t started = 0;  // the instant the run started
  bool ended = false;        // the action has ended, as the fields below tell
  int status = 0;            // its exit status, when no signal ended it
  std::string signal;        // the name of the signal that ended it
  std::int64_t duration_ms = 0;
};

inline constexpr std::size_t kLongestHost = 48;

// The result of a run starting now on this host: an id of its own, nothing ended yet.
RunResult start_result(Environment& environment, Processes& processes, std::int64_t now);

// The same result once the action has ended as `end` tells, after `duration_ms`.
void end_result(RunResult& result, const CommandEnd& end, std::int64_t duration_ms);

// The line for `result`, with its line end.
std::string result_line(const RunResult& result);

// The result line of a record: the line right after its "#" line, when it has one of the
// form above; else nothing.
std::optional<RunResult> read_result(std::string_view record);

// How the result reads in a list: "ok", "status 127", "signal INT", "running" (started
// and its process still alive here), "no result" (started here, then gone without one), or
// "started" (on another host, which cannot be asked).
std::string result_summary(Environment& environment, Processes& processes, const RunResult& result);

}  // namespace quorvin
