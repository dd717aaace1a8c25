// The one door through which a run reaches the operating system.
//
// Abstract so it can be faked in tests; the real implementation is PosixPlatform
// (platform_posix.h). Nothing outside platform/ makes a system call.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// Why a command line could not be started.
enum class StartResult { kRan, kNoMemory, kTooLong, kOther };

// The local time zone's changes of UTC offset, as the calendar functions use them.
struct ZoneTable {
  struct Change {
    std::int64_t at;      // the first second of the new offset
    std::int32_t before;  // seconds east of UTC before `at`
    std::int32_t after;   // and from `at` on
  };
  std::vector<Change> changes;      // in time order
  std::int32_t fixed_offset = 0;    // the offset at every time when there are no changes
  bool known_before_first = false;  // times before the first change have its `before`
  bool known_after_last = false;    // times after the last change keep its `after`
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Standard output is buffered until flush(); standard error is written at once, after
  // the buffered output, so that lines of both keep their order.
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
  virtual void flush() = 0;

  // Clock and calendar. make_time takes the fields as wall-clock time (it sets tm_isdst
  // to -1 itself), normalises them in place and gives -1 for a time outside
  // 1970-01-01 00:00:00 UTC to the end of the local year 9999.
  //
  // A reading the clock shows twice (it goes back) has two answers. The catch-up
  // (schedule/catch_up.h) foretells which one make_time gives, so make_time must choose as
  // glibc's mktime does, which starts its search from the offset of its previous result:
  // - It remembers one offset. Each call that does not give -1 sets it to the fields as
  //   given (before normalising, counted as if they were UTC) minus the result; after
  //   one that gives -1 it may hold anything.
  // - A reading that comes once gives its one time, whatever is remembered.
  // - A reading that comes twice gives the time whose offset is the remembered one, when
  //   that is one of its two. Otherwise, and for a reading that never comes (the clock
  //   goes forward), any time, but always the same for the same fields and memory.
  // - Nothing else changes what is remembered: local_time and zone_table leave it.
  // A calendar that has no such memory (Windows' own) gets it from the platform, which
  // keeps the offset between calls and chooses by it.
  virtual std::time_t now() = 0;
  virtual bool local_time(std::time_t t, std::tm& out) = 0;
  virtual std::time_t make_time(std::tm& fields) = 0;
  // The zone make_time and local_time use; false when it cannot be told exactly.
  virtual bool zone_table(ZoneTable& table) = 0;

  // The per-user directory for control files, with a trailing slash, created (mode 0700,
  // with its parents) when missing. Empty when no home directory can be found.
  virtual std::string state_directory() = 0;

  // Files. read_file gives a file's bytes, or false when it cannot be read.
  virtual bool read_file(const std::string& path, std::string& content) = 0;

  // The steps of an atomic replacement, one call each so that each can fail on its own:
  // create_temp makes a new empty file beside `target` (in the directory the target
  // really lives in) and gives its name and handle, or -1.
  virtual int create_temp(const std::string& target, std::string& temp_path) = 0;
  virtual bool write_all(int handle, std::string_view data) = 0;
  virtual bool sync_file(int handle) = 0;
  virtual bool close_file(int handle) = 0;
  virtual bool rename_file(const std::string& from, const std::string& to) = 0;
  virtual bool sync_directory_of(const std::string& path) = 0;
  virtual void remove_file(const std::string& path) = 0;
  // The name a replacement of `path` must rename onto: the target of a symbolic link,
  // so that the link stays, else `path` itself. Empty when that name holds something other
  // than a regular file (a device, a pipe, a directory), which no file may replace.
  virtual std::string replacement_target(const std::string& path) = 0;

  // An exclusive lock on `path` (created mode 0600 when missing), waiting for it; gives a
  // handle, or -1 when the lock file cannot be opened.
  virtual int acquire_lock(const std::string& path) = 0;
  virtual void release_lock(int handle) = 0;

  // Runs one command line through the command processor and waits for it.
  virtual StartResult run_command_line(const std::string& command_line) = 0;

  // Console. begin_prompt/end_prompt bracket a confirmation prompt (on a terminal: keys
  // without echo or line editing, restored on every way out). key_waiting waits at most
  // 100 ms for a key; put_char and put_text write straight to the standard output device.
  virtual void begin_prompt() = 0;
  virtual void end_prompt() = 0;
  virtual bool key_waiting() = 0;
  virtual int read_key() = 0;
  virtual void put_char(char c) = 0;
  virtual void put_text(std::string_view text) = 0;
};

// The platform this build runs on; each operating system's files define it.
Platform& host_platform();

}  // namespace quorvin
