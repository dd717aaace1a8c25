// The system's seams on Windows. Text crosses into the run logic as UTF-8; file names, the
// environment and the console are UTF-16 here only, and redirected output is in the code
// page cmd writes there. Control files stay UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/output_buffer.h"
#include "platform/system.h"
#include "platform/text_windows.h"

struct _INPUT_RECORD;  // <windows.h>

namespace quorvin {

// The key a console input record gives, as read_key gives it: a byte, or
// Console::kLongKey for a key that is no single byte (an arrow, a function key, a
// character outside ASCII, any key with Alt or Ctrl); -1 for a record that is no key (a
// release, Shift or Ctrl alone, a mouse or window event).
int console_key(const _INPUT_RECORD& record);
// Whether `next` is the second half of the character that `first` began: a character
// outside the Basic Multilingual Plane comes as two records, one key.
bool second_half_of_key(const _INPUT_RECORD& first, const _INPUT_RECORD& next);
// The console control handler of a prompt: it puts the console's mode back and ends the
// process on Ctrl-C and Ctrl-Break with the status Windows gives them,
// STATUS_CONTROL_C_EXIT; other events go on to the next handler.
int __stdcall on_prompt_console_event(unsigned long event);

class WindowsConsole : public Console {
 public:
  // Out of memory, the run ends with its message.
  WindowsConsole();
  ~WindowsConsole();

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
  // One of the standard streams, with the line ends Windows programs write.
  struct Stream {
    void* handle = nullptr;
    bool console = false;
    bool after_cr = false;  // the last byte written was a carriage return
  };
  void write_stream(Stream& stream, std::string_view text);
  // The console keys come from, opened for the prompt when standard input is no console;
  // false when there is none.
  bool open_key_input(unsigned long& mode);

  OutputBuffer out_buffer_;
  Stream out_, err_;
  // Of a stream that is no console: the console's output code page, or without a console
  // the ANSI code page; 0 until first needed.
  unsigned output_code_page_ = 0;
  void* key_input_ = nullptr;      // the console keys come from, or none
  bool key_input_opened_ = false;  // opened for the prompt, to be closed after it
  int pending_key_ = -1;           // a key read by key_waiting, not yet taken
};

class WindowsFiles : public Files {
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

 private:
  std::vector<void*> handles_;  // the files of create_new, by handle number
};

class WindowsLocks : public Locks {
 public:
  LockResult try_lock(const std::string& path, int& handle, std::string& where,
                      std::string& reason) override;
  bool lock_still_held(const std::string& path, int handle, std::string& reason) override;
  void release_lock(int handle) override;

 private:
  std::vector<void*> handles_;  // the lock files held, by handle number
};

class WindowsProcesses : public Processes {
 public:
  StartResult run_command_line(const std::string& command_line, CommandEnd& end,
                               std::string& reason) override;
  // An action that Ctrl-C or Ctrl-Break ended ("INT") ends the run with the status of a
  // Ctrl-C, STATUS_CONTROL_C_EXIT; Windows has no other signal to end by: this returns.
  void end_by_signal(const std::string& name) override;
  const char* processor_status_meaning(int exit_status) const override;
  long long process_id() override;
  bool process_alive(long long id) override;
};

class WindowsClock : public Clock {
 public:
  std::time_t now() override;
  ZoneDescription local_zone() override;
  std::int64_t steady_ms() override;
  void sleep_ms(int ms) override;
};

class WindowsEnvironment : public Environment {
 public:
  bool environment_variable(const char* name, std::string& value) override;
  StateDirectory state_directory() override;
  StateDirectory existing_state_directory() override;
  std::string host_name() override;
  std::uint64_t random_bits() override;
  void log_message(std::string_view text) override;

  // Windows paths begin with a drive or a backslash: "/" always begins an option.
  bool absolute_paths_are_actions() const override { return false; }
  // cmd.exe and the file system take ECHO and echo, DO.BAT and do.bat alike.
  bool commands_ignore_case() const override { return true; }
  HelpFacts help_facts() const override;
};

class WindowsHttpDoor : public HttpDoor {
 public:
  HttpTransport* http_transport(std::string& reason) override {
    return host_http_transport(reason);
  }
};

// All of them: the system of a run.
using WindowsHost = HostSeams<WindowsConsole, WindowsFiles, WindowsLocks, WindowsProcesses,
                              WindowsClock, WindowsEnvironment, WindowsHttpDoor>;

}  // namespace quorvin
