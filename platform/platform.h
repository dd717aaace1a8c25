// The one door through which a run reaches the operating system.
//
// Abstract so it can be faked in tests; the real implementation is PosixPlatform
// (platform_posix.h). Nothing outside platform/ makes a system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/zone.h"
#include "platform/http.h"

namespace quorvin {

// Why a command line could not be started; kLost: it started, but how it ended cannot be
// told (the wait for it failed).
enum class StartResult { kRan, kNoMemory, kTooLong, kOther, kLost };

// How a command that ran ended.
struct CommandEnd {
  int exit_status = 0;  // its exit code, or 128 + the signal that ended it
  std::string signal;   // the name of that signal without "SIG" ("INT"); empty for an exit
  // A signal for this process that came while the command ran and was passed on to it
  // ("TERM"): the run is to end by it once its work is done. Empty for none.
  std::string passed_on;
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
  std::string reason;    // and then why, in the system's words
  unsigned mode = 0600;  // the permission bits of the file now there, or 0600 for a new one
  long long owner = -1;  // its owner and group, or -1 to leave the new file's as they come;
  long long group = -1;  // each is kept where the user may set it
  // Where the system keeps more than the mode: the file's attributes (hidden, archive and
  // the like) and its access list, in the system's own form, for the new file to take.
  unsigned long attributes = 0;
  std::string security;
};

enum class LockResult { kLocked, kBusy, kFailed };

// Where a confirmation prompt's texts reach a person, as begin_prompt finds the streams.
struct PromptStreams {
  // Standard error, which carries the question, is a terminal, so the countdown line can
  // be rewritten in place each second. Otherwise it is written once.
  bool countdown_redrawn = true;
  // put_char and put_text write to standard error as well, because standard output is no
  // terminal.
  bool closing_with_question = false;
  // A key can come: there is a terminal to answer at. Without one, nobody is asked.
  bool keys = true;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Standard output is buffered until flush(); standard error is written at once, after
  // the buffered output, so that lines of both keep their order.
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
  virtual void flush() = 0;

  // The clock, and what the calendar needs to know of the local zone (calendar/zone.h).
  // Reading the zone never waits: a pipe or a device named as the zone file is no file.
  virtual std::time_t now() = 0;
  virtual ZoneDescription local_zone() = 0;

  // The per-user directory for control files, with a trailing slash. It is created when
  // missing (mode 0700; missing parents 0755), whatever the umask, and it must belong to
  // the user and be closed to group and others; `problem` says why it cannot be used.
  virtual StateDirectory state_directory() = 0;
  // The same directory and the same checks, but nothing is made: a directory that is
  // missing is no problem (it holds no files yet).
  virtual StateDirectory existing_state_directory() = 0;

  // The names in a directory, "." and ".." left out, in no particular order. kAbsent when
  // there is no directory at `path`; kFailed with the system's reason.
  virtual ReadResult list_directory(const std::string& path, std::vector<std::string>& names,
                                    std::string& reason) = 0;
  // Whether the directory that would hold a file at `path` is there: false, with that
  // directory's name and the system's reason, when it is missing or is no directory.
  virtual bool directory_present(const std::string& path, std::string& directory,
                                 std::string& reason) = 0;

  // Reads at most `limit` bytes of a regular file, following a symbolic link. kAbsent when
  // nothing is at the name (or a directory on the way is missing); kFailed otherwise, with
  // the system's reason ("file too large" past the limit, "not a regular file").
  virtual ReadResult read_file(const std::string& path, std::size_t limit, std::string& content,
                               std::string& reason) = 0;
  // The same, and when the file was last written, from the one look at the open file that
  // reading takes anyway; `written` stays empty when that cannot be told.
  virtual ReadResult read_file_and_time(const std::string& path, std::size_t limit,
                                        std::string& content, std::string& reason,
                                        std::optional<std::time_t>& written) = 0;

  // What replacing `path` takes; no file is ever written through a symbolic link.
  virtual Replacement plan_replacement(const std::string& path) = 0;

  // The steps of an atomic replacement, one call each so that each can fail on its own,
  // and each failure gives the system's reason:
  // create_new removes whatever is at `path` (the leftover of a killed run), then creates
  // it exclusively, without following a link, with the mode and group of `like`; gives a
  // handle, or -1. write_all writes everything, retrying short writes. close_file closes
  // the handle even when it fails.
  virtual int create_new(const std::string& path, const Replacement& like, std::string& reason) = 0;
  virtual bool write_all(int handle, std::string_view data, std::string& reason) = 0;
  virtual bool sync_file(int handle, std::string& reason) = 0;
  virtual bool close_file(int handle, std::string& reason) = 0;
  virtual bool rename_file(const std::string& from, const std::string& to, std::string& reason) = 0;
  // Makes a rename in the directory of `path` survive a crash; false with the reason.
  virtual bool sync_directory_of(const std::string& path, std::string& reason) = 0;
  // True when nothing is at `path` afterwards.
  virtual bool remove_file(const std::string& path, std::string& reason) = 0;

  // The lock under which one run at a time reads the record at `path` again and replaces
  // or removes it: one try, without waiting. Nothing another process does to the names in
  // the directory takes it from its holder, no file is made for it where the system can
  // lock the record itself, and it ends with the process. kLocked gives the handle;
  // kFailed the system's reason, and in `where` the name that reason is about.
  virtual LockResult try_lock(const std::string& path, int& handle, std::string& where,
                              std::string& reason) = 0;
  // Whether the record at `path` is still the one the lock was taken for: false, with the
  // reason, when another process has replaced or removed it meanwhile.
  virtual bool lock_still_held(const std::string& path, int handle, std::string& reason) = 0;
  virtual void release_lock(int handle) = 0;

  // A clock for waiting, in milliseconds, that the wall clock's jumps do not move; and a
  // pause of `ms` milliseconds.
  virtual std::int64_t steady_ms() = 0;
  virtual void sleep_ms(int ms) = 0;

  // Runs one command line through the command processor and waits for it. When it ran,
  // `end` tells how. When it cannot be started, or its end cannot be told, `reason` names
  // the processor and gives the system's reason.
  virtual StartResult run_command_line(const std::string& command_line, CommandEnd& end,
                                       std::string& reason) = 0;
  // Ends this process by the signal `name` (as CommandEnd names it) with the signal's
  // default action, as a shell ends when its child was interrupted, so that the caller
  // stops too. Returns only where the process cannot be ended so (no such signal here).
  virtual void end_by_signal(const std::string& name) = 0;
  // What an exit status of the command processor itself usually means ("the command was
  // not found"), or nullptr for a status that is the command's own.
  virtual const char* processor_status_meaning(int exit_status) const = 0;

  // Who is running: this host's name (empty when it has none), this process's id, and
  // whether a process of a given id is alive on this host.
  virtual std::string host_name() = 0;
  virtual long long process_id() = 0;
  virtual bool process_alive(long long id) = 0;
  // Bits no other run can guess or repeat, for telling runs apart.
  virtual std::uint64_t random_bits() = 0;

  // One message to the system log, where there is one: nothing, and no error, without.
  virtual void log_message(std::string_view text) = 0;

  // Console. begin_prompt/end_prompt bracket a confirmation prompt. Keys come from a
  // terminal only: standard input when it is one, else the controlling terminal (the
  // console); with neither, no key ever comes. Standard input that is no terminal is never
  // read. The terminal gives keys without echo or line editing while the prompt asks, and
  // gets its settings back on every way out and before the process is stopped.
  // begin_prompt tells where the prompt's texts reach a person. key_waiting waits at most
  // 100 ms for a key. read_key gives one whole key: a byte, or kLongKey for any key that is
  // no single byte (an escape sequence, a character outside ASCII, a key that gives no
  // character, a key with Alt, or with Ctrl where the console tells it apart); -1 when no
  // key can come. resumed is true once after the process was stopped and continued during
  // the prompt. put_char and put_text write at once to standard output when it is a
  // terminal, else to standard error: never into a file or pipe that standard output
  // names.
  static constexpr int kLongKey = 0x100;
  virtual PromptStreams begin_prompt() = 0;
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
  // Whether two command lines that differ only in the case of A to Z are one command:
  // true where the command processor and the file names ignore case.
  virtual bool commands_ignore_case() const = 0;

  // What the help tells about this system.
  struct HelpFacts {
    const char* first_time_example;  // a first time as it is typed here
    const char* command_processor;   // what runs the action
    const char* control_files;       // where the control files live
    const char* manual;              // where the whole story is told
  };
  virtual HelpFacts help_facts() const = 0;
};

// The platform this build runs on; each operating system's files define it.
Platform& host_platform();

// The command line as the system handed it to this process, in UTF-8, where the system
// hands it over as one text (Windows); empty where it hands the program its words.
std::string typed_command_line();

}  // namespace quorvin
