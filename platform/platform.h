// The one door through which a run reaches the operating system.
//
// Abstract so it can be faked in tests; the real implementation is PosixPlatform
// (platform_posix.h). Nothing outside platform/ makes a system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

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

// Why the directory for control files cannot be used.
struct StateDirectory {
  enum Problem { kNone, kNoHome, kCannotCreate, kForeignOwner, kOpenToOthers };
  Problem problem = kNone;
  std::string path;    // with a trailing slash; for a problem, the directory concerned
  std::string reason;  // kCannotCreate: the system's reason
};

enum class ReadResult { kRead, kAbsent, kFailed };

// How a control file may be replaced.
struct Replacement {
  bool allowed = true;   // false: a directory, device or pipe, or a file the user may not write
  unsigned mode = 0600;  // the permission bits of the file now there, or 0600 for a new one
  long long owner = -1;  // its owner and group, or -1 to leave the new file's as they come;
  long long group = -1;  // each is kept where the user may set it
};

enum class LockResult { kLocked, kBusy, kFailed };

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

  // The per-user directory for control files, with a trailing slash. It is created when
  // missing (mode 0700; missing parents 0755), whatever the umask, and it must belong to
  // the user and be closed to group and others; `problem` says why it cannot be used.
  virtual StateDirectory state_directory() = 0;

  // Reads at most `limit` bytes of a regular file, following a symbolic link. kAbsent when
  // nothing is at the name (or a directory on the way is missing); kFailed otherwise, with
  // the system's reason ("file too large" past the limit, "not a regular file").
  virtual ReadResult read_file(const std::string& path, std::size_t limit, std::string& content,
                               std::string& reason) = 0;

  // What replacing `path` takes; no file is ever written through a symbolic link.
  virtual Replacement plan_replacement(const std::string& path) = 0;

  // The steps of an atomic replacement, one call each so that each can fail on its own:
  // create_new removes whatever is at `path` (the leftover of a killed run), then creates
  // it exclusively, without following a link, with the mode and group of `like`; gives a
  // handle, or -1. write_all writes everything, retrying short writes.
  virtual int create_new(const std::string& path, const Replacement& like) = 0;
  virtual bool write_all(int handle, std::string_view data) = 0;
  virtual bool sync_file(int handle) = 0;
  virtual bool close_file(int handle) = 0;
  virtual bool rename_file(const std::string& from, const std::string& to) = 0;
  // Makes a rename in the directory of `path` survive a crash; false with the reason.
  virtual bool sync_directory_of(const std::string& path, std::string& reason) = 0;
  virtual void remove_file(const std::string& path) = 0;

  // One try, without waiting, for an exclusive lock on the file `path`: opened without
  // following a link, created with the mode and group of `like` when missing, and only a
  // regular file. A lock on a file that has meanwhile been removed or replaced at `path`
  // is not a lock on `path`: it is taken again. kLocked gives the handle; kFailed the
  // system's reason.
  virtual LockResult try_lock(const std::string& path, const Replacement& like, int& handle,
                              std::string& reason) = 0;
  virtual void release_lock(int handle) = 0;

  // A clock for waiting, in milliseconds, that the wall clock's jumps do not move; and a
  // pause of `ms` milliseconds.
  virtual std::int64_t steady_ms() = 0;
  virtual void sleep_ms(int ms) = 0;

  // Runs one command line through the command processor and waits for it.
  virtual StartResult run_command_line(const std::string& command_line) = 0;

  // Console. begin_prompt/end_prompt bracket a confirmation prompt (on a terminal: keys
  // without echo or line editing, restored on every way out, and before the process is
  // stopped). key_waiting waits at most 100 ms for a key. read_key gives one whole key: a
  // byte, or kLongKey for a key of several bytes (an escape sequence, a character outside
  // ASCII). resumed is true once after the process was stopped and continued during the
  // prompt. put_char and put_text write straight to the standard output device.
  static constexpr int kLongKey = 0x100;
  virtual void begin_prompt() = 0;
  virtual void end_prompt() = 0;
  virtual bool key_waiting() = 0;
  virtual int read_key() = 0;
  virtual bool resumed() = 0;
  virtual void put_char(char c) = 0;
  virtual void put_text(std::string_view text) = 0;

  // The value of the environment variable `name`; false when it is not set.
  virtual bool environment_variable(const char* name, std::string& value) = 0;

  // The way to make HTTP(S) requests, or nullptr with the reason when there is none.
  virtual HttpTransport* http_transport(std::string& reason) = 0;

  // Whether a command line may name its action by an absolute path that begins with "/",
  // the character that also begins an option argument: true where paths look like that.
  virtual bool absolute_paths_are_actions() const = 0;
};

// The platform this build runs on; each operating system's files define it.
Platform& host_platform();

}  // namespace quorvin
