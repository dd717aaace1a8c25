// The platform on Linux and other POSIX systems.
#pragma once

#include <sys/types.h>

#include "platform/platform.h"

namespace quorvin {

class PosixPlatform : public Platform {
 public:
  // Quorvin itself ignores SIGPIPE and SIGXFSZ: a reader that went away must not end a run
  // that has recorded its next time, and a write past a size limit fails like any other.
  // The action still gets the dispositions quorvin started with. A closed standard stream
  // is opened on /dev/null, so that no file of the run's takes its place.
  PosixPlatform();
  ~PosixPlatform() override;

  // Every write of the platform goes through this function; tests give one that writes
  // less than asked.
  using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);
  static void set_write_function(WriteFunction write);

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

  // Scripts are named /home/..., /usr/..., so such a path begins the action.
  bool absolute_paths_are_actions() const override { return true; }

 protected:
  // The one try at the lock of an open lock file: 0, or -1 with errno set. Tests put
  // their own in, to change the file system at that moment.
  virtual int lock_handle(int fd);

 private:
  // Reads the rest of a key of several bytes that begins with `first`, as far as it
  // arrives in time.
  int read_rest_of_key(unsigned char first);

  std::string out_buffer_;
  int pending_key_ = -1;  // a key read by key_waiting, not yet taken
  bool input_ended_ = false;
};

}  // namespace quorvin
