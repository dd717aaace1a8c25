// The platform on Linux and other POSIX systems.
#pragma once

#include "platform/platform.h"

namespace quorvin {

class PosixPlatform : public Platform {
 public:
  ~PosixPlatform() override;

  void write_out(std::string_view text) override;
  void write_err(std::string_view text) override;
  void flush() override;

  std::time_t now() override;
  bool local_time(std::time_t t, std::tm& out) override;
  std::time_t make_time(std::tm& fields) override;
  bool zone_table(ZoneTable& table) override;

  std::string state_directory() override;

  bool read_file(const std::string& path, std::string& content) override;
  int create_temp(const std::string& target, std::string& temp_path) override;
  bool write_all(int handle, std::string_view data) override;
  bool sync_file(int handle) override;
  bool close_file(int handle) override;
  bool rename_file(const std::string& from, const std::string& to) override;
  bool sync_directory_of(const std::string& path) override;
  void remove_file(const std::string& path) override;
  std::string replacement_target(const std::string& path) override;

  int acquire_lock(const std::string& path) override;
  void release_lock(int handle) override;

  StartResult run_command_line(const std::string& command_line) override;

  void begin_prompt() override;
  void end_prompt() override;
  bool key_waiting() override;
  int read_key() override;
  void put_char(char c) override;
  void put_text(std::string_view text) override;

  // Scripts are named /home/..., /usr/..., so such a path begins the action.
  bool absolute_paths_are_actions() const override { return true; }

 private:
  std::string out_buffer_;
  int pending_key_ = -1;  // a byte read by key_waiting, not yet taken
  bool input_ended_ = false;
};

}  // namespace quorvin
