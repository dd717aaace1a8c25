// The rows of --list: what each says about a control file or record, and how they are
// printed, as a table or as JSON lines.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/session.h"
#include "control/run_result.h"

namespace quorvin {

// What a row says about a file.
enum class State { kDue, kWaiting, kConflict, kNotControlFile, kUnreadable, kMissing };

// A moment as the list shows it.
struct Moment {
  bool known = false;
  std::time_t at = 0;
  std::tm local = {};
};

struct Row {
  std::string file;
  State state = State::kNotControlFile;
  std::string problem;  // why the row is no plain job; empty for one
  bool job = false;     // the interval and action are known
  std::string interval, action;
  Moment next_run, last_run;
  std::optional<RunResult> result;  // of the last run that started, when the record tells
  std::string result_summary;       // and how it reads: "ok", "running", ...
};

// `at` and its local time.
Moment moment_of(Session& session, std::time_t at);

// The rows as a table under a line of headings, each column as wide as its widest cell.
void print_table(Console& console, const std::vector<Row>& rows, std::time_t now);

// The rows as one JSON object a line.
void print_json(Session& quiet, const std::vector<Row>& rows, std::time_t now);

}  // namespace quorvin
