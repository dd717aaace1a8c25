// The platform on Windows. Text crosses into the run logic as UTF-8; file names, the
// environment and the console are UTF-16 here only.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/zone_rules.h"

namespace quorvin {

// UTF-16 to UTF-8 and back; a broken sequence becomes U+FFFD.
std::string utf8_of(std::wstring_view text);
std::wstring utf16_of(std::string_view text);

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform();
  ~WindowsPlatform() override;

  void write_out(std::string_view text) override;
  void write_err(std::string_view text) override;
  void flush() override;

  std::time_t now() override;
  bool local_time(std::time_t t, std::tm& out) override;
  std::time_t make_time(std::tm& fields) override;
  bool zone_table(ZoneTable& table) override;

  StateDirectory state_directory() override;

  ReadResult read_file(const std::string& path, std::size_t limit, std::string& content,
                       std::string& reason) override;
  Replacement plan_replacement(const std::string& path) override;
  int create_new(const std::string& path, const Replacement& like) override;
  bool write_all(int handle, std::string_view data) override;
  bool sync_file(int handle) override;
  bool close_file(int handle) override;
  bool rename_file(const std::string& from, const std::string& to) override;
  bool sync_directory_of(const std::string& path, std::string& reason) override;
  void remove_file(const std::string& path) override;

  LockResult try_lock(const std::string& path, const Replacement& like, int& handle,
                      std::string& reason) override;
  void release_lock(int handle) override;
  std::int64_t steady_ms() override;
  void sleep_ms(int ms) override;

  StartResult run_command_line(const std::string& command_line) override;

  void begin_prompt() override;
  void end_prompt() override;
  bool key_waiting() override;
  int read_key() override;
  bool resumed() override;
  void put_char(char c) override;
  void put_text(std::string_view text) override;

  bool environment_variable(const char* name, std::string& value) override;
  HttpTransport* http_transport(std::string& reason) override {
    return host_http_transport(reason);
  }

  // Windows paths begin with a drive or a backslash: "/" always begins an option.
  bool absolute_paths_are_actions() const override { return false; }

 private:
  // One of the standard streams, with the line ends Windows programs write.
  struct Stream {
    void* handle = nullptr;
    bool console = false;
    bool after_cr = false;  // the last byte written was a carriage return
  };
  void write_stream(Stream& stream, std::string_view text);

  // The zone the calendar uses: TZ when it holds a POSIX rule string, else Windows' own.
  ZoneRules& zone();

  // Standard input when it is no console: a thread of its own reads one byte each time
  // key_waiting asks, so that the wait can end after 100 ms whatever the pipe, and no
  // byte is taken that the prompt did not ask for.
  struct PipeInput {
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false;  // a byte is asked for and being read
    int byte = -1;        // the byte read, not yet taken
    bool ended = false;
    void* thread = nullptr;
  };
  static unsigned long __stdcall read_input(void* shared);

  std::string out_buffer_;
  Stream out_, err_;
  std::vector<void*> handles_;  // the files of create_new and try_lock, by handle number
  std::optional<ZoneRules> zone_;
  std::optional<std::string> zone_text_;  // the TZ it was made for; none: Windows' zone
  int pending_key_ = -1;
  bool input_ended_ = false;
  // Where keys come from: the console; a file, whose bytes never keep a read waiting; a
  // pipe that can be peeked at; anything else, through the reader thread.
  enum class Input { kConsole, kFile, kPipe, kReader };
  Input input_ = Input::kReader;
  std::shared_ptr<PipeInput> pipe_input_;
};

}  // namespace quorvin
