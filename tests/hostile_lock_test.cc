// The lock under a hostile or unlucky user: lock files linked or removed, a lock held
// elsewhere, a control file replaced, changed or unreadable as it is locked, commits in turns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "control/file_store.h"
#include "run/run.h"
#include "tests/binary.h"
#include "tests/fake_platform.h"
#include "tests/hostile_support.h"
#include "tests/posix_bundle.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

TEST(Hostile, ADanglingLinkBesideTheFileIsNeverFollowed) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  fs::create_symlink(dir.file("nologin"), name + ".lock");
  const BinaryResult r = run_binary(quorvin_call(name, {"touch", dir.file("ran")}));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_FALSE(fs::exists(dir.file("nologin")));
  EXPECT_TRUE(fs::is_symlink(name + ".lock"));
  EXPECT_TRUE(fs::exists(dir.file("ran")));
}

TEST(Hostile, AHundredRunsAtOnceWhileLockFilesAreRemovedRunTheActionOnce) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const std::string log = dir.file("log");
  const std::vector<std::string> action = {"echo ran >> " + log};
  // A cleaner removes whatever looks like a lock file, as fast as it can.
  const pid_t cleaner = ::fork();
  if (cleaner == 0) {
    const std::string lock = name + ".lock";
    for (;;) {
      ::unlink(lock.c_str());
      ::close(::open(lock.c_str(), O_WRONLY | O_CREAT, 0600));
    }
  }
  ASSERT_GT(cleaner, 0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    write_whole(name, due_record(action));
    fs::remove(log);
    const std::vector<int> statuses = run_binary_at_once(quorvin_call(name, action), 100);
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 0));
    EXPECT_EQ(99, std::count(statuses.begin(), statuses.end(), 1));
    EXPECT_EQ("ran\n", read_whole(log));
  }
  ::kill(cleaner, SIGKILL);
  ::waitpid(cleaner, nullptr, 0);
}

// Holds the lock of `name` in a child process until it is killed, as a run holds it.
pid_t hold_lock(const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    PosixLocks locks;
    int handle = -1;
    std::string where, reason;
    const LockResult locked = locks.try_lock(name, handle, where, reason);
    if (locked != LockResult::kLocked && locked != LockResult::kMadeAndLocked) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte;
  (void)!::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

TEST(Hostile, TheEmptyFileOfAFirstRunsLockIsListedAsNoRecordWhileHeldAndAfterItsRunIsKilled) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const pid_t holder = hold_lock(name);
  ASSERT_GT(holder, 0);
  BinaryCall list;
  list.args = {"--list", "--json", "/i" + name};
  const BinaryResult held = run_binary(list);
  ::kill(holder, SIGKILL);  // a first run killed with its lock held
  ::waitpid(holder, nullptr, 0);
  const BinaryResult left = run_binary(list);
  for (const BinaryResult* listed : {&held, &left}) {
    EXPECT_EQ(0, listed->status) << listed->err;
    EXPECT_NE(std::string::npos, listed->out.find("\"state\":\"missing\"")) << listed->out;
    EXPECT_NE(std::string::npos, listed->out.find("\"last_run\":null")) << listed->out;
  }
  // The next run is due, as a first run is, and records.
  const BinaryResult run = run_binary(quorvin_call(name, {"touch", dir.file("ran")}));
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(fs::exists(dir.file("ran")));
  EXPECT_NE(std::string::npos, run_binary(list).out.find("\"state\":\"waiting\""));
}

// The real platform on a steady clock that moves only when the run sleeps, keeping what
// the run writes to standard error. A minute into its sleeps it calls `after_a_minute`
// once, so that a wait that never gives up ends all the same.
class SleepClock : public PosixBundle {
 public:
  std::int64_t now_ms = 0;
  std::string err;
  std::function<void()> after_a_minute;

  std::int64_t steady_ms() override { return now_ms; }
  void sleep_ms(int ms) override {
    now_ms += ms;
    if (now_ms >= 60'000 && after_a_minute) std::exchange(after_a_minute, nullptr)();
  }
  void write_err(std::string_view text) override { err.append(text); }
};

TEST(Hostile, ALockHeldElsewhereIsWaitedForTenSecondsAtMost) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const pid_t holder = hold_lock(name);
  ASSERT_GT(holder, 0);
  const auto free_lock = [holder] {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  };
  SleepClock os;
  os.after_a_minute = free_lock;
  // Not silent: it says that it waits.
  const int status = run_with(os, {"/i" + name, "@day", "touch", dir.file("ran")});
  if (os.after_a_minute) free_lock();
  EXPECT_EQ(255, status);
  EXPECT_EQ("Waiting for another run to finish with control file " + name +
                "\nError: Control file " + name + " is locked by another run\n",
            os.err);
  EXPECT_GE(os.now_ms, 10'000);
  EXPECT_LT(os.now_ms, 10'100);
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  EXPECT_EQ(0u, fs::file_size(name));  // the holder's new file, as it made it
}

TEST(Hostile, ALockReleasedWithinTheLimitLetsTheRunGoOn) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const pid_t holder = hold_lock(name);
  ASSERT_GT(holder, 0);
  RunningBinary run = start_binary(quorvin_call(name, {"touch", dir.file("ran")}), -1,
                                   dir.file("out"), dir.file("err"));
  EXPECT_TRUE(still_running(run, 1500));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(0, finish_binary(run, 20));
  EXPECT_EQ("", read_whole(dir.file("err")));  // silent: no word about the wait
  EXPECT_TRUE(fs::exists(dir.file("ran")));
}

// The real platform, whose control file another run replaces (or makes) just as the
// lock on what was at its name is granted.
class RecordReplacedAsLocked : public PosixBundle {
 public:
  explicit RecordReplacedAsLocked(std::string path) : path_(std::move(path)) {}
  int tries = 0;

 protected:
  int lock_handle(int fd) override {
    const int locked = PosixBundle::lock_handle(fd);
    if (tries++ == 0) {
      write_whole(path_ + ".other", "@day\n$x \n#0:00;3/7/2024\n");
      ::rename((path_ + ".other").c_str(), path_.c_str());
    }
    return locked;
  }

 private:
  std::string path_;
};

TEST(Hostile, ALockOnWhatIsNoLongerAtTheNameIsTakenAgainOnTheNewFile) {
  for (const bool first_run : {false, true}) {
    SCOPED_TRACE(first_run);
    TempDir dir;
    const std::string path = dir.file("day.qvn");
    if (!first_run) write_whole(path, "@day\n$x \n#0:00;1/7/2024\n");
    RecordReplacedAsLocked os(path);
    int handle = -1;
    std::string where, reason;
    ASSERT_EQ(LockResult::kLocked, os.try_lock(path, handle, where, reason)) << reason;
    EXPECT_EQ(2, os.tries);
    struct stat held, named;
    ASSERT_EQ(0, ::fstat(handle, &held));
    ASSERT_EQ(0, ::stat(path.c_str(), &named));
    EXPECT_EQ(named.st_ino, held.st_ino);
    EXPECT_TRUE(os.lock_still_held(path, handle, reason)) << reason;
    // Another process's edit after the lock was taken is seen before the commit.
    write_whole(path + ".edit", "");
    ::rename((path + ".edit").c_str(), path.c_str());
    EXPECT_FALSE(os.lock_still_held(path, handle, reason));
    EXPECT_EQ("another process replaced or removed the control file meanwhile", reason);
    os.release_lock(handle);
    EXPECT_EQ((std::vector<std::string>{"day.qvn"}), dir.names());
  }
}

// The real platform, whose control file someone else removes (a reset) or replaces (an
// edit) while the run holds its lock, before the record is written.
class RecordChangedWhileHeld : public PosixBundle {
 public:
  bool replaced = false;
  int create_new(const std::string& path, const Replacement& like, std::string& reason) override {
    const std::string name = path.substr(0, path.size() - 4);
    ::unlink(name.c_str());
    if (replaced) write_whole(name, "@day\n$x \n#0:00;3/7/2024\n");
    return PosixBundle::create_new(path, like, reason);
  }
  void write_err(std::string_view text) override { err.append(text); }
  std::string err;
};

TEST(Hostile, AControlFileChangedWhileItsLockIsHeldIsLeftAsTheOtherMadeIt) {
  for (const bool replaced : {false, true}) {
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    const std::vector<std::string> action = {"touch", dir.file("ran")};
    write_whole(name, due_record(action));
    RecordChangedWhileHeld os;
    os.replaced = replaced;
    const std::string option = "/i" + name;
    const char* args[] = {"/s", option.c_str(), "@day", action[0].c_str(), action[1].c_str()};
    SCOPED_TRACE(replaced);
    EXPECT_EQ(255, run_quorvin(os, args));
    EXPECT_EQ("Error: Unable to lock control file " + name + "\n" + name +
                  ": another process replaced or removed the control file meanwhile\n",
              os.err);
    EXPECT_EQ(replaced, fs::exists(name));
    if (replaced) {
      EXPECT_EQ("@day\n$x \n#0:00;3/7/2024\n", read_whole(name));
    }
    EXPECT_FALSE(fs::exists(dir.file("ran")));
    EXPECT_FALSE(fs::exists(name + ".new"));
  }
}

// The real platform, where someone writes a record at the name of a first run's control
// file as a shell does (`echo ... > day.qvn`: into the file there, or a new one, no rename)
// just before the run's step `step` under the lock: its second reading (0) or its plan of
// the new file (1).
class RecordWrittenIntoTheMadeFile : public PosixBundle {
 public:
  RecordWrittenIntoTheMadeFile(std::string path, int step) : path_(std::move(path)), step_(step) {}

  ReadResult read_file_and_time(const std::string& path, std::size_t limit, std::string& content,
                                std::string& reason, std::optional<std::time_t>& written) override {
    at(0);
    return PosixBundle::read_file_and_time(path, limit, content, reason, written);
  }
  Replacement plan_replacement(const std::string& path) override {
    at(1);
    return PosixBundle::plan_replacement(path);
  }

 private:
  void at(int step) {
    if (!armed || step != step_) return;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::write(fd, kEdit, sizeof kEdit - 1);
    ::close(fd);
    step_ = -1;
  }
  std::string path_;
  int step_;

 public:
  bool armed = false;  // from the commit on
  static constexpr char kEdit[] = "@day\n$x \n#0:00;3/7/2024\n";
};

TEST(Hostile, ARecordWrittenIntoTheFileMadeForAFirstRunsLockIsLeftAsItsWriterMadeIt) {
  for (const int step : {0, 1}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    RecordWrittenIntoTheMadeFile os(name, step);
    FileRecordStore store(os, os, os, os, name, true);
    const StoredRecord absent = store.read();
    ASSERT_EQ(ReadResult::kAbsent, absent.result);
    os.armed = true;
    const StoreResult result =
        store.write_if_unchanged(absent.version, "@day\n$x \n#0:00;2/7/2024\n");
    EXPECT_NE(StoreResult::kWritten, result.status);
    EXPECT_EQ(RecordWrittenIntoTheMadeFile::kEdit, read_whole(name));
  }
}

// The real platform on a disk that fails once to tell what a file just made is.
class NewFileUnreadableOnce : public PosixBundle {
 protected:
  int stat_handle(int fd, struct stat* info) override {
    if (looks_++ > 0) return PosixBundle::stat_handle(fd, info);
    errno = EIO;
    return -1;
  }

 private:
  int looks_ = 0;
};

TEST(Hostile, AFileMadeForTheLockWhoseIdentityCannotBeReadIsLockedAsAnyRecordAndItsRunRecords) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  NewFileUnreadableOnce os;
  int handle = -1;
  std::string where, reason;
  // Not known as this run's own, it is an empty record, locked as any record is.
  ASSERT_EQ(LockResult::kLocked, os.try_lock(name, handle, where, reason)) << reason;
  EXPECT_EQ(0u, fs::file_size(name));
  os.release_lock(handle);
  // A run that found no record decides again from the empty one, and records.
  NewFileUnreadableOnce run_os;
  fs::remove(name);
  FileRecordStore store(run_os, run_os, run_os, run_os, name, true);
  const StoredRecord absent = store.read();
  const StoreResult changed =
      store.write_if_unchanged(absent.version, "@day\n$x \n#0:00;2/7/2024\n");
  ASSERT_EQ(StoreResult::kChanged, changed.status);
  EXPECT_EQ(StoreResult::kWritten,
            store.write_if_unchanged(changed.found.version, "@day\n$x \n#0:00;2/7/2024\n").status);
  EXPECT_EQ("@day\n$x \n#0:00;2/7/2024\n", read_whole(name));
}

// The real platform on a disk that fails to tell what the control file is.
class RecordUnreadable : public PosixBundle {
 protected:
  int stat_handle(int, struct stat*) override {
    errno = EIO;
    return -1;
  }
};

TEST(Hostile, AControlFileThatCannotBeLookedAtGivesTheSystemsReason) {
  TempDir dir;
  write_whole(dir.file("day.qvn"), "");
  RecordUnreadable os;
  int handle = -1;
  std::string where, reason;
  EXPECT_EQ(LockResult::kFailed, os.try_lock(dir.file("day.qvn"), handle, where, reason));
  EXPECT_EQ("Input/output error", reason);
  EXPECT_EQ(dir.file("day.qvn"), where);
}

// The real platform, which tells each step of a commit before it is taken. An impatient
// one waits for no lock: its clock runs six seconds a look.
class Stepped : public PosixBundle {
 public:
  explicit Stepped(bool impatient) : impatient_(impatient) {}
  std::function<void(int)> at_step;  // given the number of the step about to be taken

  // Every read of a file comes here, whether or not it asks for the file's time.
  ReadResult read_file_and_time(const std::string& path, std::size_t limit, std::string& content,
                                std::string& reason, std::optional<std::time_t>& written) override {
    step();
    return PosixBundle::read_file_and_time(path, limit, content, reason, written);
  }
  Replacement plan_replacement(const std::string& path) override {
    step();
    return PosixBundle::plan_replacement(path);
  }
  int create_new(const std::string& path, const Replacement& like, std::string& reason) override {
    step();
    return PosixBundle::create_new(path, like, reason);
  }
  bool write_all(int handle, std::string_view data, std::string& reason) override {
    step();
    return PosixBundle::write_all(handle, data, reason);
  }
  bool sync_file(int handle, std::string& reason) override {
    step();
    return PosixBundle::sync_file(handle, reason);
  }
  bool close_file(int handle, std::string& reason) override {
    step();
    return PosixBundle::close_file(handle, reason);
  }
  bool rename_file(const std::string& from, const std::string& to, std::string& reason) override {
    step();
    return PosixBundle::rename_file(from, to, reason);
  }
  bool lock_still_held(const std::string& path, int handle, std::string& reason) override {
    step();
    return PosixBundle::lock_still_held(path, handle, reason);
  }
  // With `in_lock`, the lock's own steps too: its look at a file it opened, and its lock.
  bool in_lock = false;
  int stat_handle(int fd, struct stat* info) override {
    if (in_lock) step();
    return PosixBundle::stat_handle(fd, info);
  }
  int lock_handle(int fd) override {
    if (in_lock) step();
    return PosixBundle::lock_handle(fd);
  }
  // With `waits_on_its_own_clock`, a patient one waits as long, on a clock that only its
  // pauses move: a rival parked with the lock held costs no ten seconds.
  bool waits_on_its_own_clock = false;
  std::int64_t steady_ms() override {
    if (waits_on_its_own_clock) return now_;
    return impatient_ ? (now_ += 6000) : PosixBundle::steady_ms();
  }
  void sleep_ms(int ms) override {
    if (waits_on_its_own_clock) {
      now_ += ms;
      std::this_thread::yield();
    } else if (!impatient_) {
      PosixBundle::sleep_ms(ms);
    }
  }

 private:
  void step() {
    if (at_step) at_step(steps_++);
  }
  bool impatient_;
  std::int64_t now_ = 0;
  int steps_ = 0;
};

// Two runs commit from the record both have read, taking turns as two processes may: the
// first stops before its step `first_step`, where a cleaner removes every lock file and
// the second goes as far as its step `second_step`; then the first finishes, and then
// the second. On a `first_run`, no record is there before, and the lock's steps are steps
// too. Gives whether each wrote.
std::pair<bool, bool> commit_in_turns(int first_step, int second_step, bool first_run = false) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  if (!first_run) write_whole(name, "@day\n$x \n#0:00;1/7/2024\n");
  Stepped first_os(false), second_os(true);
  first_os.in_lock = second_os.in_lock = first_os.waits_on_its_own_clock = first_run;
  FileRecordStore first(first_os, first_os, first_os, first_os, name, true);
  FileRecordStore second(second_os, second_os, second_os, second_os, name, true);
  const StoredRecord seen = first.read();
  std::mutex mutex;
  std::condition_variable changed;
  bool second_waits = false, first_done = false;
  const auto tell = [&](bool& what) {
    std::lock_guard<std::mutex> lock(mutex);
    what = true;
    changed.notify_all();
  };
  const auto wait_for = [&](const bool& what) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return what; });
  };
  std::thread rival;
  StoreResult seconds;
  first_os.at_step = [&](int step) {
    if (step != first_step) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".lock") fs::remove(entry.path());
    }
    rival = std::thread([&] {
      seconds = second.write_if_unchanged(seen.version, "@day\n$x \n#0:00;3/7/2024\n");
      tell(second_waits);
    });
    wait_for(second_waits);
  };
  second_os.at_step = [&](int step) {
    if (step != second_step) return;
    tell(second_waits);
    wait_for(first_done);
  };
  const StoreResult firsts = first.write_if_unchanged(seen.version, "@day\n$x \n#0:00;2/7/2024\n");
  tell(first_done);
  if (!rival.joinable()) return {firsts.status == StoreResult::kWritten, false};
  rival.join();
  // Whichever wrote, its record is there whole, with nothing left beside it.
  const std::string there = read_whole(name);
  if (firsts.status == StoreResult::kWritten) {
    EXPECT_EQ("@day\n$x \n#0:00;2/7/2024\n", there);
  }
  if (seconds.status == StoreResult::kWritten) {
    EXPECT_EQ("@day\n$x \n#0:00;3/7/2024\n", there);
  }
  EXPECT_EQ(std::vector<std::string>{"day.qvn"}, dir.names());
  return {firsts.status == StoreResult::kWritten, seconds.status == StoreResult::kWritten};
}

TEST(Hostile, ALockRemovedAtAnyStepOfTheCommitLetsOnlyOneRunRecord) {
  for (int first_step = 0; first_step < 10; ++first_step) {
    for (int second_step = 0; second_step < 10; ++second_step) {
      SCOPED_TRACE(std::to_string(first_step) + " " + std::to_string(second_step));
      const auto [first_wrote, second_wrote] = commit_in_turns(first_step, second_step);
      EXPECT_FALSE(first_wrote && second_wrote);
    }
  }
}

TEST(Hostile, TwoFirstRunsTakingTurnsAtAnyStepOfTheirLocksAndCommitsLetOnlyOneRecord) {
  for (int first_step = 0; first_step < 14; ++first_step) {
    for (int second_step = 0; second_step < 14; ++second_step) {
      SCOPED_TRACE(std::to_string(first_step) + " " + std::to_string(second_step));
      const auto [first_wrote, second_wrote] = commit_in_turns(first_step, second_step, true);
      EXPECT_FALSE(first_wrote && second_wrote);
    }
  }
}

}  // namespace
}  // namespace quorvin
