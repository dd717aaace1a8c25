// The promise under a hostile or unlucky user: links planted at the control file and its
// lock, modes and a second user, a lock that cannot be had or is held elsewhere, a reader
// that went away, signals the caller ignored, limits on file size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "control/file_store.h"
#include "run/run.h"
#include "tests/binary.h"
#include "tests/fake_platform.h"
#include "tests/posix_bundle.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// A record for @day and the action words, due since 2024.
std::string due_record(const std::vector<std::string>& action) {
  std::string record = "@day\n$";
  for (const std::string& word : action) record += word + " ";
  return record + "\n#0:00;1/1/2024\n";
}

mode_t mode_of(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

gid_t group_of(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_gid : static_cast<gid_t>(-1);
}

BinaryCall quorvin_call(const std::string& control_file, std::vector<std::string> action) {
  BinaryCall call;
  call.args = {"/s", "/i" + control_file, "@day"};
  call.args.insert(call.args.end(), action.begin(), action.end());
  call.timeout_seconds = 30;
  return call;
}

// The other user runs a copy of quorvin in /tmp: the build tree may be closed to them.
const std::string& binary_for_anyone() {
  static const std::string copy = [] {
    const std::string path = "/tmp/quorvin-test-binary-" + std::to_string(::getpid());
    fs::copy_file(binary_path(), path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    std::atexit(
        [] { ::unlink(("/tmp/quorvin-test-binary-" + std::to_string(::getpid())).c_str()); });
    return path;
  }();
  return copy;
}

BinaryCall as_user(BinaryCall call, int uid, std::vector<int> groups = {}) {
  call.binary = binary_for_anyone();
  call.uid = uid;
  call.gid = groups.empty() ? kOtherGroup : groups.front();
  call.groups = groups.empty() ? std::vector<int>{kOtherGroup} : groups;
  return call;
}

// Runs that need a second user: the test runs as root and gives a child another uid.
class AsAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ::chmod(dir_.path().c_str(), 0755);
  }
  // A directory of the other user's.
  std::string own_directory(const std::string& name, mode_t mode = 0700) {
    const std::string path = dir_.file(name);
    fs::create_directory(path);
    EXPECT_EQ(0, ::chown(path.c_str(), kOtherUser, kOtherGroup));
    ::chmod(path.c_str(), mode);
    return path;
  }
  // In /tmp, which every user may reach, whatever TMPDIR says.
  TempDir dir_{"/tmp"};
};

TEST_F(AsAnotherUser, ALinkPlantedInASharedDirectoryNeverWritesItsTarget) {
  const std::string shared = dir_.file("tmp");
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string victim = dir_.file("authorized_keys");
  write_whole(victim, "ssh-ed25519 AAAA root@host\n");
  const std::string link = shared + "/job.qvn";
  fs::create_symlink(victim, link);
  ASSERT_EQ(0, ::lchown(link.c_str(), kOtherUser, kOtherGroup));

  // Root runs the job the other user prepared. Where the kernel refuses to follow the
  // link the run ends with 255; elsewhere the link gives way to a control file.
  const BinaryResult r = run_binary(quorvin_call(link, {"true"}));
  EXPECT_EQ("ssh-ed25519 AAAA root@host\n", read_whole(victim));
  if (r.status == 0) {
    EXPECT_FALSE(fs::is_symlink(link));
  } else {
    EXPECT_EQ(255, r.status) << r.err;
  }
}

TEST_F(AsAnotherUser, ALockOrANewFileThatCannotBeHadStopsTheRun) {
  // A first run in a directory the user may write but not read, where the lock on the
  // directory cannot be had; a shared file in root's directory, where no new file can be
  // made beside it.
  const std::vector<std::string> action = {"touch", dir_.file("ran")};
  const std::string due = due_record(action);
  const std::string blind_dir = own_directory("blind", 0300);
  const std::string closed_dir = dir_.file("roots");
  fs::create_directory(closed_dir);
  write_whole(closed_dir + "/day.qvn", due);
  ::chmod((closed_dir + "/day.qvn").c_str(), 0666);
  const std::pair<std::string, std::string> cases[] = {
      {blind_dir + "/day.qvn",
       "Error: Unable to lock control file %1$s\n" + blind_dir + ": Permission denied\n"},
      {closed_dir + "/day.qvn",
       "Error: Unable to open data file %1$s so unable to set up delay for next run\n"
       "%1$s.new: Permission denied\n"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    const BinaryResult r = run_binary(as_user(quorvin_call(name, action), kOtherUser));
    EXPECT_EQ(255, r.status);
    char expected[1024];
    std::snprintf(expected, sizeof expected, message.c_str(), name.c_str());
    EXPECT_EQ(expected, r.err);
    EXPECT_FALSE(fs::exists(dir_.file("ran")));
  }
  EXPECT_EQ(due, read_whole(closed_dir + "/day.qvn"));
  ::chmod(blind_dir.c_str(), 0700);
  EXPECT_TRUE(fs::is_empty(blind_dir));
}

TEST_F(AsAnotherUser, AGroupSharedFileKeepsItsModeAndGroup) {
  const std::string shared = dir_.file("team");
  fs::create_directory(shared);
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, kSharedGroup));
  ::chmod(shared.c_str(), 02770);
  const std::string name = shared + "/day.qvn";
  const std::string log = dir_.file("log");
  const std::vector<std::string> action = {"echo ran >> " + log};
  write_whole(name, due_record(action));
  ASSERT_EQ(0, ::chown(name.c_str(), kOtherUser, kSharedGroup));
  ::chmod(name.c_str(), 0660);

  const int ann = kOtherUser, bob = kOtherUser + 1;
  write_whole(log, "");
  ::chmod(log.c_str(), 0666);
  const BinaryCall call = quorvin_call(name, action);
  EXPECT_EQ(0, run_binary(as_user(call, bob, {kOtherGroup, kSharedGroup})).status);
  EXPECT_EQ(0660u, mode_of(name));
  EXPECT_EQ(static_cast<gid_t>(kSharedGroup), group_of(name));
  // The other member reads what bob recorded: not due.
  EXPECT_EQ(1, run_binary(as_user(call, ann, {kOtherGroup, kSharedGroup})).status);
  EXPECT_EQ("ran\n", read_whole(log));
  EXPECT_EQ(std::vector<std::string>{"day.qvn"}, TempDir::names_in(shared));
}

TEST_F(AsAnotherUser, AFileTheUserMayNotWriteOrReadIsLeftAlone) {
  const std::string mine = own_directory("mine");
  const std::pair<mode_t, std::string> cases[] = {
      {0444,
       "Error: Unable to open data file %s so unable to set up delay for next run\n%s: "
       "Permission denied\n"},
      {0, "Error: Unable to read control file %s\n%s: Permission denied\n"},
  };
  const std::vector<std::string> action = {"touch", dir_.file("ran")};
  for (const auto& [mode, message] : cases) {
    const std::string name = mine + "/day.qvn";
    write_whole(name, due_record(action));
    ASSERT_EQ(0, ::chown(name.c_str(), kOtherUser, kOtherGroup));
    ::chmod(name.c_str(), mode);
    const BinaryResult r = run_binary(as_user(quorvin_call(name, action), kOtherUser));
    SCOPED_TRACE(mode);
    EXPECT_EQ(255, r.status);
    char expected[1024];
    std::snprintf(expected, sizeof expected, message.c_str(), name.c_str(), name.c_str());
    EXPECT_EQ(expected, r.err);
    EXPECT_FALSE(fs::exists(dir_.file("ran")));
    EXPECT_EQ(mode, mode_of(name));
    ::chmod(name.c_str(), 0600);
    EXPECT_EQ(due_record(action), read_whole(name));
  }
}

TEST_F(AsAnotherUser, ARunByRootLeavesTheUsersFilesTheirs) {
  const std::string mine = own_directory("mine");
  const std::string name = mine + "/day.qvn";
  const std::vector<std::string> action = {"true"};
  write_whole(name, due_record(action));
  ASSERT_EQ(0, ::chown(name.c_str(), kOtherUser, kOtherGroup));
  ::chmod(name.c_str(), 0600);
  // As with sudo: root runs the user's job once.
  EXPECT_EQ(0, run_binary(quorvin_call(name, action)).status);
  struct stat info;
  EXPECT_FALSE(fs::exists(name + ".lock"));
  for (const std::string& path : {name}) {
    ASSERT_EQ(0, ::stat(path.c_str(), &info)) << path;
    EXPECT_EQ(static_cast<uid_t>(kOtherUser), info.st_uid) << path;
    EXPECT_EQ(0600u, info.st_mode & 0777) << path;
  }
  // The user's own runs go on: not due.
  EXPECT_EQ(1, run_binary(as_user(quorvin_call(name, action), kOtherUser)).status);
}

TEST_F(AsAnotherUser, AFileSharedAfterItsFirstRunServesTheGroupWithNoFileBesideIt) {
  const std::string shared = dir_.file("team");
  fs::create_directory(shared);
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, kSharedGroup));
  ::chmod(shared.c_str(), 02770);
  const std::string name = shared + "/day.qvn";
  const std::vector<std::string> action = {"true"};
  const int ann = kOtherUser, bob = kOtherUser + 1;
  const BinaryCall call = quorvin_call(name, action);
  EXPECT_EQ(0, run_binary(as_user(call, ann, {kOtherGroup, kSharedGroup})).status);
  EXPECT_EQ(0600u, mode_of(name));
  // Ann shares the job; each member's due run takes the lock and keeps the file's mode.
  ::chmod(name.c_str(), 0660);
  for (const int runner : {ann, bob, ann}) {
    write_whole(name, due_record(action));
    EXPECT_EQ(0, run_binary(as_user(call, runner, {kOtherGroup, kSharedGroup})).status);
    EXPECT_EQ(0660u, mode_of(name));
    EXPECT_EQ(1, run_binary(as_user(call, runner, {kOtherGroup, kSharedGroup})).status);
  }
  EXPECT_EQ(std::vector<std::string>{"day.qvn"}, TempDir::names_in(shared));
}

TEST_F(AsAnotherUser, AHardLinkPlantedBesideTheFileIsNeverWrittenThrough) {
  // In a directory the group shares, bob puts a link to ann's private file, or to root's,
  // at the name older versions locked, and at the name of a new file.
  const std::string shared = dir_.file("team");
  fs::create_directory(shared);
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, kSharedGroup));
  ::chmod(shared.c_str(), 02770);
  const int ann = kOtherUser;
  const std::string name = shared + "/job.qvn";
  const std::vector<std::string> action = {"true"};
  for (const int runner : {ann, 0}) {
    SCOPED_TRACE(runner);
    const std::string victim = dir_.file("secret" + std::to_string(runner));
    write_whole(victim, "private\n");
    ASSERT_EQ(0, ::chown(victim.c_str(), runner, runner == 0 ? 0 : kOtherGroup));
    ::chmod(victim.c_str(), 0600);
    for (const char* suffix : {".lock", ".new"}) {
      fs::remove(name + suffix);
      ASSERT_EQ(0, ::link(victim.c_str(), (name + suffix).c_str()));
    }
    write_whole(name, due_record(action));
    ::chmod(name.c_str(), 0666);
    BinaryCall call = quorvin_call(name, action);
    if (runner != 0) call = as_user(call, runner, {kOtherGroup, kSharedGroup});
    const BinaryResult r = run_binary(call);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0600u, mode_of(victim));
    EXPECT_EQ("private\n", read_whole(victim));
    // Recorded: the next run is not due.
    EXPECT_EQ(1, run_binary(call).status);
  }
}

TEST_F(AsAnotherUser, RootWithAnotherUsersHomeMakesNothingThere) {
  const std::string home = own_directory("home");
  BinaryCall call;
  call.args = {"/s", "@day", "true"};
  call.env = {"HOME=" + home};
  const BinaryResult r = run_binary(call);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("Error: The directory for control files " + home +
                "/.local/state/quorvin/ belongs to another user; it must be your own\n",
            r.err);
  EXPECT_FALSE(fs::exists(home + "/.local"));
}

TEST_F(AsAnotherUser, AStateDirectoryOfAnotherUserOrNoHomeIsRefused) {
  const std::string home = dir_.file("home");
  fs::create_directories(home + "/.local/state/quorvin");
  ASSERT_EQ(0, ::chown((home + "/.local/state/quorvin").c_str(), kOtherUser, kOtherGroup));
  BinaryCall call;
  call.args = {"/s", "@day", "touch", dir_.file("ran")};
  call.env = {"HOME=" + home};
  BinaryResult r = run_binary(call);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("Error: The directory for control files " + home +
                "/.local/state/quorvin/ belongs to another user; it must be your own\n",
            r.err);

  // A user with neither HOME (or only a relative one, which would name another directory
  // from every working directory) nor an entry in the password database.
  const std::string work = own_directory("work");
  for (const char* home_setting : {"", "HOME=relhome", "HOME=."}) {
    SCOPED_TRACE(home_setting);
    call.env = {};
    if (*home_setting != '\0') call.env.push_back(home_setting);
    call.directory = work;
    r = run_binary(as_user(call, kOtherUser));
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(
        "Error: No directory for control files: XDG_STATE_HOME is no absolute path, HOME is not "
        "set or no absolute path and the password database gives no home directory. Name a "
        "control file with /i\n",
        r.err);
    EXPECT_FALSE(fs::exists(dir_.file("ran")));
    EXPECT_TRUE(fs::is_empty(work));
  }
}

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

// Holds the lock of `name` in a child process until it is killed.
pid_t hold_lock(const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // The run's own lock: on the file, or on its directory while there is none.
    const std::string locked = fs::exists(name) ? name : fs::path(name).parent_path().string();
    const int fd = ::open(locked.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte;
  (void)!::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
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
  EXPECT_FALSE(fs::exists(name));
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
  std::int64_t steady_ms() override {
    return impatient_ ? (now_ += 6000) : PosixBundle::steady_ms();
  }
  void sleep_ms(int ms) override {
    if (!impatient_) PosixBundle::sleep_ms(ms);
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
// the second. Gives whether each wrote.
std::pair<bool, bool> commit_in_turns(int first_step, int second_step) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  write_whole(name, "@day\n$x \n#0:00;1/7/2024\n");
  Stepped first_os(false), second_os(true);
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

}  // namespace
}  // namespace quorvin
