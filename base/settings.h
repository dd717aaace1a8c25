// What a call asks for, as the command line gives it, and the bounds of what it may give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvin {

// The version the banner and the usage text show.
inline constexpr const char* kVersion = "1.1";

// The longest action_text, trailing blank included.
inline constexpr std::size_t kMaxActionText = 255;

// The longest "@" or "#" argument, its sign included: every record stays small.
inline constexpr std::size_t kMaxTimeArgument = 255;

// The run times --next shows when it names no number, and the most it shows.
inline constexpr std::int32_t kNextRunTimes = 5;
inline constexpr std::int32_t kMostNextRunTimes = 1000;

// What a call does: a run, the list of control files, or the run times of a run.
enum class Mode { kRun, kList, kNext };

// What the arguments ask for. Every text refers into the argument list.
struct RunSettings {
  Mode mode = Mode::kRun;
  bool json = false;                        // --list prints JSON lines
  std::int32_t next_count = kNextRunTimes;  // --next=N
  const char* do_interval = nullptr;        // the whole "@" argument
  const char* first_time = nullptr;         // the whole "#" argument
  std::span<const char* const> do_action;
  const char* control_file_name = nullptr;  // the last /i name
  std::vector<const char*> named_files;     // every /i name, in order
  std::int16_t prompt_flag = 0;             // any nonzero value prompts
  std::int16_t reset_flag = 0;              // any nonzero value skips reading the control file
  std::int16_t silent_flag = 0;             // only a value above 0 silences
  std::int32_t prompt_seconds = 30;
  bool retry_failed = false;  // --retry-failed: an action that fails stays due
};

}  // namespace quorvin
