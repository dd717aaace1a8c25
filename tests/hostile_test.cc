// A run under a hostile or unlucky caller: a reader that went away, signals the caller
// ignored, a hostile zone setting, limits on file size and memory, failed writes, closed streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/run.h"
#include "tests/binary.h"
#include "tests/fake_platform.h"
#include "tests/hostile_support.h"
#include "tests/posix_bundle.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

TEST(Hostile, AReaderThatWentAwayChangesNeitherTheRunNorItsStatus) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  BinaryCall call = quorvin_call(name, {"touch", dir.file("ran")});
  call.args.erase(call.args.begin());  // not silent: every line meets the closed pipe
  call.stdout_to_closed_pipe = true;
  EXPECT_EQ(0, run_binary(call).status);
  EXPECT_TRUE(fs::exists(dir.file("ran")));
  EXPECT_EQ(1, run_binary(call).status);
}

// The ignored signals of a process, from the kernel's own record.
std::uint64_t ignored_in(const std::string& status_text) {
  const size_t at = status_text.find("SigIgn:\t");
  return at == std::string::npos ? ~0ull : std::stoull(status_text.substr(at + 8, 16), nullptr, 16);
}

TEST(Hostile, TheActionGetsTheSignalsAsTheCallerLeftThem) {
  auto bit = [](int signal_number) { return 1ull << (signal_number - 1); };
  const std::uint64_t watched = bit(SIGINT) | bit(SIGQUIT) | bit(SIGPIPE);
  const std::pair<std::vector<int>, std::uint64_t> cases[] = {
      {{}, 0},
      // A background job of a non-interactive shell; and a caller that ignores SIGPIPE.
      {{SIGINT, SIGQUIT}, bit(SIGINT) | bit(SIGQUIT)},
      {{SIGPIPE}, bit(SIGPIPE)},
  };
  for (const auto& [ignored, expected] : cases) {
    TempDir dir;
    BinaryCall call =
        quorvin_call(dir.file("day.qvn"), {"cat /proc/self/status > " + dir.file("status")});
    call.ignored_signals = ignored;
    ASSERT_EQ(0, run_binary(call).status);
    EXPECT_EQ(expected, ignored_in(read_whole(dir.file("status"))) & watched) << ignored.size();
  }
}

TEST(Hostile, AHostileZoneSettingStepsOneAtATime) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  write_whole(name, "@hour\n$\n#0:00;1/1/2020\n");
  BinaryCall call;
  call.args = {"/s", "/i" + name, "@hour"};
  call.env = {"TZ=/dev/zero"};
  const std::time_t before = std::time(nullptr);
  const BinaryResult r = run_binary(call);
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // Such a zone is UTC to the C library: the next hour after the call, in UTC.
  auto next_hour = [](std::time_t t) {
    t += 3600;
    std::tm utc = {};
    ::gmtime_r(&t, &utc);
    return "@hour\n$\n#" + std::to_string(utc.tm_hour) + ":00;" + std::to_string(utc.tm_mday) +
           "/" + std::to_string(utc.tm_mon + 1) + "/" + std::to_string(utc.tm_year + 1900) + "\n";
  };
  const std::string written = read_whole(name);
  EXPECT_TRUE(written == next_hour(before) || written == next_hour(after)) << written;
}

TEST(Hostile, RunsPastAFileSizeLimitFailWithoutLeavingAnything) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const std::vector<std::string> action = {"touch", dir.file("ran")};
  write_whole(name, due_record(action));
  BinaryCall call = quorvin_call(name, action);
  call.no_file_may_grow = true;
  // The write fails with its error (its message cannot reach a file either): nothing is
  // recorded, nothing runs, and the new file is removed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(255, run_binary(call).status);
  EXPECT_EQ((std::vector<std::string>{"day.qvn"}), dir.names());
  EXPECT_EQ(due_record(action), read_whole(name));
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  call.no_file_may_grow = false;
  EXPECT_EQ(0, run_binary(call).status);
  EXPECT_EQ((std::vector<std::string>{"day.qvn", "ran"}), dir.names());
}

TEST(Hostile, AFailedWriteNamesTheFileAndTheReason) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const std::vector<std::string> action = {"touch", dir.file("ran")};
  write_whole(name, due_record(action));
  // A directory planted where the new record is made.
  fs::create_directory(name + ".new");
  BinaryCall call = quorvin_call(name, action);
  call.args.erase(call.args.begin());  // not silent: no next run time before the failure
  const BinaryResult r = run_binary(call);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("Error: Unable to open data file " + name +
                " so unable to set up delay for next run\n" + name + ".new: Is a directory\n",
            r.err);
  EXPECT_EQ(std::string::npos, r.out.find("Next run time")) << r.out;
  EXPECT_EQ(due_record(action), read_whole(name));
  EXPECT_FALSE(fs::exists(dir.file("ran")));
}

TEST(Hostile, OutOfMemoryEndsWithAMessageAndLeavesAUsableSchedule) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  BinaryCall call = quorvin_call(name, {"true"});
  call.memory_limit_kb = 256 * 1024;
  // A build under the sanitizers cannot start in so little address space at all.
  if (run_binary(call).status != 0) GTEST_SKIP() << "this build needs more address space";
  int out_of_memory = 0;
  // From too little to load the C library at all (127) to enough for a whole run, the
  // limit meets every allocation of a run in turn.
  for (long limit = 1600; limit <= 6000; limit += 50) {
    SCOPED_TRACE(limit);
    std::filesystem::remove(name);
    call.memory_limit_kb = limit;
    const BinaryResult r = run_binary(call);
    if (r.err == "Error: out of memory\n") ++out_of_memory;
    EXPECT_TRUE(r.status == 0 || r.status == 255 || r.status == 127) << r.status << r.err;
    // A record is whole or absent, and the next run decides from it.
    if (fs::exists(name)) {
      const std::string record = read_whole(name);
      EXPECT_EQ(0u, record.find("@day\n$true \n#0:00;")) << record;
    }
    call.memory_limit_kb = 0;
    const int next_status = fs::exists(name) ? 1 : 0;
    EXPECT_EQ(next_status, run_binary(call).status);
  }
  EXPECT_GT(out_of_memory, 0);
}

TEST(Hostile, AKilledRunsLeftoverIsTakenByTheNextRun) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  write_whole(name + ".new", "@day\n$tr");
  EXPECT_EQ(0, run_binary(quorvin_call(name, {"true"})).status);
  EXPECT_EQ((std::vector<std::string>{"day.qvn"}), dir.names());
}

TEST(Hostile, ClosedStandardStreamsSendNoMessageIntoAFile) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  BinaryCall call = quorvin_call(name, {"true"});
  call.args.erase(call.args.begin());  // not silent: every line has somewhere to go
  call.streams_closed = true;
  // The files the run opens (the record, its new version, the directory it locks) hold
  // nothing but the record.
  EXPECT_EQ(0, run_binary(call).status);
  const std::string record = read_whole(name);
  EXPECT_EQ(0u, record.find("@day\n$true \n#0:00;")) << record;
  const std::string lines = control_lines(record);
  EXPECT_EQ(3, std::count(lines.begin(), lines.end(), '\n')) << record;
  EXPECT_EQ(1, run_binary(call).status);
  EXPECT_EQ(record, read_whole(name));
  EXPECT_EQ((std::vector<std::string>{"day.qvn"}), dir.names());
}

// The real platform, whose new file a cleaner removes just before it is renamed.
class NewFileCleanedAway : public PosixBundle {
 public:
  bool rename_file(const std::string& from, const std::string& to, std::string& reason) override {
    ::unlink(from.c_str());
    return PosixBundle::rename_file(from, to, reason);
  }
  void write_err(std::string_view text) override { err.append(text); }
  std::string err;
};

TEST(Hostile, ANewFileRemovedBeforeItsRenameIsTheFileTheMessageNames) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const std::vector<std::string> action = {"touch", dir.file("ran")};
  write_whole(name, due_record(action));
  NewFileCleanedAway os;
  const std::string option = "/i" + name;
  const char* args[] = {"/s", option.c_str(), "@day", action[0].c_str(), action[1].c_str()};
  EXPECT_EQ(255, run_quorvin(os, args));
  EXPECT_EQ("Error: Unable to open data file " + name +
                " so unable to set up delay for next run\n" + name +
                ".new: No such file or directory\n",
            os.err);
  EXPECT_EQ(due_record(action), read_whole(name));
  EXPECT_FALSE(fs::exists(dir.file("ran")));
}

// Writes at most three bytes a call, as a write interrupted by a signal may.
ssize_t short_write(int fd, const void* data, size_t size) {
  return ::write(fd, data, std::min<size_t>(size, 3));
}

TEST(Hostile, ShortWritesStillWriteTheWholeRecord) {
  TempDir dir;
  PosixConsole::set_write_function(short_write);
  PosixBundle os;
  std::string reason;
  const int handle = os.create_new(dir.file("x.new"), Replacement(), reason);
  ASSERT_GE(handle, 0) << reason;
  const bool written = os.write_all(handle, "@day\n$true \n#0:00;2/1/2024\n", reason);
  os.close_file(handle, reason);
  PosixConsole::set_write_function(nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ("@day\n$true \n#0:00;2/1/2024\n", read_whole(dir.file("x.new")));
}

}  // namespace
}  // namespace quorvin
