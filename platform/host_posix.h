// The system's seams on Linux and other POSIX systems.
//
// Quorvin itself ignores SIGPIPE and SIGXFSZ from its first write, prompt or action on: a
// reader that went away must not end a run that has recorded its next time, and a write
// past a size limit fails like any other. The action still gets the dispositions quorvin
// started with. A closed standard stream is opened on /dev/null before the first file
// that is written or kept open, so that no file of the run's takes its place. A call
// that only reads and decides does neither.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/output_buffer.h"
#include "platform/system.h"

namespace quorvin {

class PosixConsole : public Console {
 public:
  // Out of memory, the run ends with its message, its buffered output flushed first.
  PosixConsole();
  ~PosixConsole();

  // Every write of the platform goes through this function; tests give one that writes
  // less than asked.
  using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);
  static void set_write_function(WriteFunction write);

  void write_out(std::string_view text) override;
  void write_err(std::string_view text) override;
  void flush() override;

  PromptStreams begin_prompt() override;
  void end_prompt() override;
  bool key_waiting() override;
  int read_key() override;
  bool resumed() override;
  void put_char(char c) override;
  void put_text(std::string_view text) override;

 private:
  // Reads the rest of a key of several bytes that begins with `first`, as far as it
  // arrives in time.
  int read_rest_of_key(unsigned char first);
  // A terminal that hung up gives no more keys, and has no settings left to put back.
  void lose_terminal();
  // Closes the terminal of the keys when the prompt opened it; no more keys come.
  void end_keys();

  OutputBuffer out_buffer_;
  int key_fd_ = -1;             // the terminal keys come from, or -1 for none
  bool key_fd_opened_ = false;  // opened for the prompt, to be closed after it
  bool keys_as_typed_ = false;  // the prompt set the terminal to give keys as typed
  int closing_fd_ = 1;          // where put_char and put_text write: output or error
  int pending_key_ = -1;        // a key read by key_waiting, not yet taken
};

class PosixFiles : public Files {
 public:
  ReadResult list_directory(const std::string& path, std::vector<std::string>& names,
                            std::string& reason) override;
  bool directory_present(const std::string& path, std::string& directory,
                         std::string& reason) override;
  ReadResult read_file_and_time(const std::string& path, std::size_t limit, std::string& content,
                                std::string& reason, std::optional<std::time_t>& written) override;
  Replacement plan_replacement(const std::string& path) override;
  int create_new(const std::string& path, const Replacement& like, std::string& reason) override;
  bool write_all(int handle, std::string_view data, std::string& reason) override;
  bool sync_file(int handle, std::string& reason) override;
  bool close_file(int handle, std::string& reason) override;
  bool rename_file(const std::string& from, const std::string& to, std::string& reason) override;
  bool sync_directory_of(const std::string& path, std::string& reason) override;
  bool remove_file(const std::string& path, std::string& reason) override;
};

class PosixLocks : public Locks {
 public:
  LockResult try_lock(const std::string& path, int& handle, std::string& where,
                      std::string& reason) override;
  bool lock_still_held(const std::string& path, int handle, std::string& reason) override;
  void release_lock(int handle) override;

 protected:
  // The one try at the lock of an open control file or directory: 0, or -1 with errno
  // set. Tests put their own in, to change the file system at that moment.
  virtual int lock_handle(int fd);
  // fstat on an open control file about to be locked: 0, or -1 with errno set.
  virtual int stat_handle(int fd, struct stat* info);

 private:
  // What one try locks: the regular file at the name, open in `fd` (for writing where the
  // user may: `write_error` tells why not), with its identity in `opened`, and `made` by
  // this try where the name held nothing; or the directory where the record is to be made.
  struct Target {
    int fd = -1;
    bool on_directory = false;
    bool made = false;
    int write_error = 0;
    int make_error = 0;  // why no file could be made at the name, where the directory is locked
    struct stat opened = {};
  };
  // Opens what is to be locked, with `where` the name it has: true, false with the reason,
  // or nothing when the name changed as it was opened (and nothing is open).
  std::optional<bool> open_target(const std::string& path, Target& target, std::string& where,
                                  std::string& reason);
  // The open regular file of `target` again, for writing where the user may.
  std::optional<bool> open_for_writing(const std::string& path, Target& target);
  // Makes the empty file at the name where it holds none: true, false where no file can be
  // made there, nothing where another run made one first.
  std::optional<bool> make_target(const std::string& path, Target& target);
  // Locks the open target, or closes it: kBusy while another run holds it.
  LockResult lock_target(const Target& target, std::string& reason);
  // Removes the file `target` made, if it is still at the name.
  static void remove_made(const std::string& path, const Target& target);
  // Whether the locked target is what is at the name now: its result (and the lock is held,
  // in `handle`), kFailed with the reason, or nothing when the name changed meanwhile (and
  // the target is closed again).
  std::optional<LockResult> hold_if_still_named(const std::string& path, const Target& target,
                                                int& handle, std::string& reason);

  // The locks held, and what was at the record's name when each was taken: nothing
  // (`absent`), or the file or link of that identity.
  struct HeldLock {
    int handle = -1;
    bool absent = false;
    bool made = false;  // on the empty file the lock made: written into, it is another's record
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::vector<HeldLock> held_;
};

class PosixProcesses : public Processes {
 public:
  StartResult run_command_line(const std::string& command_line, CommandEnd& end,
                               std::string& reason) override;
  void end_by_signal(const std::string& name) override;
  const char* processor_status_meaning(int exit_status) const override;
  long long process_id() override;
  bool process_alive(long long id) override;
};

class PosixClock : public Clock {
 public:
  std::time_t now() override;
  ZoneDescription local_zone() override;
  std::int64_t steady_ms() override;
  void sleep_ms(int ms) override;
};

class PosixEnvironment : public Environment {
 public:
  bool environment_variable(const char* name, std::string& value) override;
  StateDirectory state_directory() override;
  StateDirectory existing_state_directory() override;
  std::string host_name() override;
  std::uint64_t random_bits() override;
  void log_message(std::string_view text) override;

  // Scripts are named /home/..., /usr/..., so such a path begins the action.
  bool absolute_paths_are_actions() const override { return true; }
  // The shell tells echo job-A from echo JOB-A.
  bool commands_ignore_case() const override { return false; }
  HelpFacts help_facts() const override;

 protected:
  // The system log's socket, where syslog(3) sends. Tests put their own in.
  virtual std::string log_socket_path() const;
};

class PosixHttpDoor : public HttpDoor {
 public:
  HttpTransport* http_transport(std::string& reason) override;
};

// All of them: the system of a run.
using PosixHost = HostSeams<PosixConsole, PosixFiles, PosixLocks, PosixProcesses, PosixClock,
                            PosixEnvironment, PosixHttpDoor>;

}  // namespace quorvin
