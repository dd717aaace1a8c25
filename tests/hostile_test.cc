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
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/platform_posix.h"
#include "run/run.h"
#include "tests/binary.h"
#include "tests/fake_platform.h"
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

TEST_F(AsAnotherUser, ALockThatCannotBeHadStopsTheRun) {
  // A lock file someone else left with no access at all; a directory the user may not
  // write, where no lock file can be made.
  const std::vector<std::string> action = {"touch", dir_.file("ran")};
  const std::string due = due_record(action);
  const std::string open_dir = own_directory("mine");
  write_whole(open_dir + "/day.qvn", due);
  ASSERT_EQ(0, ::chown((open_dir + "/day.qvn").c_str(), kOtherUser, kOtherGroup));
  write_whole(open_dir + "/day.qvn.lock", "");
  ::chmod((open_dir + "/day.qvn.lock").c_str(), 0);
  const std::string closed_dir = dir_.file("roots");
  fs::create_directory(closed_dir);
  write_whole(closed_dir + "/day.qvn", due);
  ::chmod((closed_dir + "/day.qvn").c_str(), 0666);

  for (const std::string& name : {open_dir + "/day.qvn", closed_dir + "/day.qvn"}) {
    SCOPED_TRACE(name);
    const BinaryResult r = run_binary(as_user(quorvin_call(name, action), kOtherUser));
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(
        "Error: Unable to lock control file " + name + "\n" + name + ".lock: Permission denied\n",
        r.err);
    EXPECT_FALSE(fs::exists(dir_.file("ran")));
    EXPECT_EQ(due, read_whole(name));
  }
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
  write_whole(name + ".lock", "");
  ASSERT_EQ(0, ::chown((name + ".lock").c_str(), kOtherUser, kSharedGroup));
  ::chmod((name + ".lock").c_str(), 0660);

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
  for (const std::string& path : {name, name + ".lock"}) {
    ASSERT_EQ(0, ::stat(path.c_str(), &info)) << path;
    EXPECT_EQ(static_cast<uid_t>(kOtherUser), info.st_uid) << path;
    EXPECT_EQ(0600u, info.st_mode & 0777) << path;
  }
  // The user's own runs go on: not due.
  EXPECT_EQ(1, run_binary(as_user(quorvin_call(name, action), kOtherUser)).status);
}

TEST_F(AsAnotherUser, ALockFollowsItsFileSharedAfterTheFirstRun) {
  const std::string shared = dir_.file("team");
  fs::create_directory(shared);
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, kSharedGroup));
  ::chmod(shared.c_str(), 02770);
  const std::string name = shared + "/day.qvn";
  const std::vector<std::string> action = {"true"};
  const int ann = kOtherUser, bob = kOtherUser + 1;
  const BinaryCall call = quorvin_call(name, action);
  EXPECT_EQ(0, run_binary(as_user(call, ann, {kOtherGroup, kSharedGroup})).status);
  EXPECT_EQ(0600u, mode_of(name + ".lock"));
  // Ann shares the job; her next due run lets its lock file go, and the write of the run's
  // result makes it anew with the file's mode. The mode of the old one is never changed.
  ::chmod(name.c_str(), 0660);
  write_whole(name, due_record(action));
  EXPECT_EQ(0, run_binary(as_user(call, ann, {kOtherGroup, kSharedGroup})).status);
  EXPECT_EQ(0660u, mode_of(name + ".lock"));
  write_whole(name, due_record(action));
  EXPECT_EQ(0, run_binary(as_user(call, bob, {kOtherGroup, kSharedGroup})).status);
  EXPECT_EQ(0660u, mode_of(name));
  EXPECT_EQ(0660u, mode_of(name + ".lock"));
  write_whole(name, due_record(action));
  EXPECT_EQ(0, run_binary(as_user(call, ann, {kOtherGroup, kSharedGroup})).status);
}

TEST_F(AsAnotherUser, AHardLinkedLockFileIsRefusedAndItsTargetKeepsItsMode) {
  // In a directory the group shares, bob puts a link to ann's private file, or to root's,
  // at the lock's name, and opens the control file to everyone.
  const std::string shared = dir_.file("team");
  fs::create_directory(shared);
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, kSharedGroup));
  ::chmod(shared.c_str(), 02770);
  const int ann = kOtherUser;
  const std::string name = shared + "/job.qvn";
  const std::vector<std::string> action = {"touch", dir_.file("ran")};
  for (const int runner : {ann, 0}) {
    SCOPED_TRACE(runner);
    const std::string victim = dir_.file("secret" + std::to_string(runner));
    write_whole(victim, "private\n");
    ASSERT_EQ(0, ::chown(victim.c_str(), runner, runner == 0 ? 0 : kOtherGroup));
    ::chmod(victim.c_str(), 0600);
    fs::remove(name + ".lock");
    ASSERT_EQ(0, ::link(victim.c_str(), (name + ".lock").c_str()));
    write_whole(name, due_record(action));
    ::chmod(name.c_str(), 0666);
    BinaryCall call = quorvin_call(name, action);
    if (runner != 0) call = as_user(call, runner, {kOtherGroup, kSharedGroup});
    const BinaryResult r = run_binary(call);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Error: Unable to lock control file " + name + "\n" + name +
                  ".lock: the lock file has more than one name (a hard link)\n",
              r.err);
    EXPECT_EQ(0600u, mode_of(victim));
    EXPECT_EQ("private\n", read_whole(victim));
    EXPECT_EQ(due_record(action), read_whole(name));
    EXPECT_FALSE(fs::exists(dir_.file("ran")));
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

TEST(Hostile, ADanglingLinkAtTheLockIsNeverFollowed) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  fs::create_symlink(dir.file("nologin"), name + ".lock");
  const BinaryResult r = run_binary(quorvin_call(name, {"touch", dir.file("ran")}));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("Error: Unable to lock control file " + name + "\n" + name +
                ".lock: Too many levels of symbolic links\n",
            r.err);
  EXPECT_FALSE(fs::exists(dir.file("nologin")));
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  EXPECT_FALSE(fs::exists(name));
}

TEST(Hostile, AHundredRunsWithoutALockRunNothing) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  fs::create_directory(name + ".lock");
  const std::vector<int> statuses =
      run_binary_at_once(quorvin_call(name, {"echo ran >> " + dir.file("log")}), 100);
  EXPECT_EQ(100, std::count(statuses.begin(), statuses.end(), 255));
  EXPECT_FALSE(fs::exists(dir.file("log")));
  EXPECT_FALSE(fs::exists(name));
}

// Holds the lock of `name` in a child process until it is killed.
pid_t hold_lock(const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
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

TEST(Hostile, ALockHeldElsewhereIsWaitedForTenSecondsAtMost) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const pid_t holder = hold_lock(name);
  ASSERT_GT(holder, 0);
  BinaryCall call = quorvin_call(name, {"touch", dir.file("ran")});
  call.args.erase(call.args.begin());  // not silent: it says that it waits
  const BinaryResult r = run_binary(call);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("Waiting for another run to finish with control file " + name +
                "\nError: Control file " + name + " is locked by another run\n",
            r.err);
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
  EXPECT_EQ((std::vector<std::string>{"day.qvn", "day.qvn.lock"}), dir.names());
  EXPECT_EQ(due_record(action), read_whole(name));
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  call.no_file_may_grow = false;
  EXPECT_EQ(0, run_binary(call).status);
  EXPECT_EQ((std::vector<std::string>{"day.qvn", "day.qvn.lock", "ran"}), dir.names());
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
  EXPECT_EQ((std::vector<std::string>{"day.qvn", "day.qvn.lock"}), dir.names());
}

TEST(Hostile, ClosedStandardStreamsSendNoMessageIntoAFile) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  BinaryCall call = quorvin_call(name, {"true"});
  call.args.erase(call.args.begin());  // not silent: every line has somewhere to go
  call.streams_closed = true;
  // The files the run opens (the record, its new version, the lock) hold nothing but the
  // record.
  EXPECT_EQ(0, run_binary(call).status);
  const std::string record = read_whole(name);
  EXPECT_EQ(0u, record.find("@day\n$true \n#0:00;")) << record;
  const std::string lines = control_lines(record);
  EXPECT_EQ(3, std::count(lines.begin(), lines.end(), '\n')) << record;
  EXPECT_EQ("", read_whole(name + ".lock"));
  EXPECT_EQ(1, run_binary(call).status);
  EXPECT_EQ(record, read_whole(name));
  EXPECT_EQ("", read_whole(name + ".lock"));
}

// The real platform, whose lock file is removed and made anew by someone else just as
// the lock on the old one is granted.
class LockFileSwapped : public PosixPlatform {
 public:
  explicit LockFileSwapped(std::string path) : path_(std::move(path)) {}
  int tries = 0;

 protected:
  int lock_handle(int fd) override {
    const int locked = PosixPlatform::lock_handle(fd);
    if (tries++ == 0) {
      ::unlink(path_.c_str());
      write_whole(path_, "");
    }
    return locked;
  }

 private:
  std::string path_;
};

TEST(Hostile, ALockOnAFileNoLongerAtItsNameIsTakenAgain) {
  TempDir dir;
  const std::string path = dir.file("day.qvn.lock");
  LockFileSwapped os(path);
  int handle = -1;
  std::string reason;
  ASSERT_EQ(LockResult::kLocked, os.try_lock(path, Replacement(), handle, reason));
  EXPECT_EQ(2, os.tries);
  struct stat held, named;
  ASSERT_EQ(0, ::fstat(handle, &held));
  ASSERT_EQ(0, ::stat(path.c_str(), &named));
  EXPECT_EQ(named.st_ino, held.st_ino);
  os.release_lock(handle);
}

// The real platform, whose lock file a cleaner removes (and another run makes anew) while
// the run holds it, before the record is written.
class LockFileRemovedWhileHeld : public PosixPlatform {
 public:
  bool make_anew = false;
  int create_new(const std::string& path, const Replacement& like, std::string& reason) override {
    const std::string lock = path.substr(0, path.size() - 4) + ".lock";
    ::unlink(lock.c_str());
    if (make_anew) write_whole(lock, "");
    return PosixPlatform::create_new(path, like, reason);
  }
  void write_err(std::string_view text) override { err.append(text); }
  std::string err;
};

TEST(Hostile, ALockFileRemovedWhileHeldRecordsNothing) {
  for (const bool make_anew : {false, true}) {
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    const std::vector<std::string> action = {"touch", dir.file("ran")};
    write_whole(name, due_record(action));
    LockFileRemovedWhileHeld os;
    os.make_anew = make_anew;
    const std::string option = "/i" + name;
    const char* args[] = {"/s", option.c_str(), "@day", action[0].c_str(), action[1].c_str()};
    SCOPED_TRACE(make_anew);
    EXPECT_EQ(255, run_quorvin(os, args));
    EXPECT_EQ("Error: Unable to lock control file " + name + "\n" + name +
                  ".lock: the lock file was removed or replaced while the lock was held\n",
              os.err);
    EXPECT_EQ(due_record(action), read_whole(name));
    EXPECT_FALSE(fs::exists(dir.file("ran")));
    EXPECT_FALSE(fs::exists(name + ".new"));
  }
}

// The real platform on a disk that fails to tell what the lock file is.
class LockFileUnreadable : public PosixPlatform {
 protected:
  int stat_handle(int, struct stat*) override {
    errno = EIO;
    return -1;
  }
};

TEST(Hostile, ALockFileThatCannotBeLookedAtGivesTheSystemsReason) {
  TempDir dir;
  LockFileUnreadable os;
  int handle = -1;
  std::string reason;
  EXPECT_EQ(LockResult::kFailed,
            os.try_lock(dir.file("day.qvn.lock"), Replacement(), handle, reason));
  EXPECT_EQ("Input/output error", reason);
}

// Writes at most three bytes a call, as a write interrupted by a signal may.
ssize_t short_write(int fd, const void* data, size_t size) {
  return ::write(fd, data, std::min<size_t>(size, 3));
}

TEST(Hostile, ShortWritesStillWriteTheWholeRecord) {
  TempDir dir;
  PosixPlatform::set_write_function(short_write);
  PosixPlatform os;
  std::string reason;
  const int handle = os.create_new(dir.file("x.new"), Replacement(), reason);
  ASSERT_GE(handle, 0) << reason;
  const bool written = os.write_all(handle, "@day\n$true \n#0:00;2/1/2024\n", reason);
  os.close_file(handle, reason);
  PosixPlatform::set_write_function(nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ("@day\n$true \n#0:00;2/1/2024\n", read_whole(dir.file("x.new")));
}

}  // namespace
}  // namespace quorvin
