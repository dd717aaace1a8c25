// The promise with a second user: links planted by another user, the modes and groups of
// shared files, root running a user's job, and homes and state directories not one's own.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/binary.h"
#include "tests/hostile_support.h"
#include "tests/posix_bundle.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

gid_t group_of(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_gid : static_cast<gid_t>(-1);
}

// The other user runs a copy of quorvin in /tmp: the build tree may be closed to them.
const std::string& binary_for_anyone() {
  static const std::string copy = copy_for_anyone(binary_path(), "quorvin-test-binary-XXXXXX");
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
  // A first run in a directory the user may only pass through, where neither a new file
  // nor the lock on the directory can be had; a shared file in root's directory, where no
  // new file can be made beside it.
  const std::vector<std::string> action = {"touch", dir_.file("ran")};
  const std::string due = due_record(action);
  const std::string blind_dir = own_directory("blind", 0100);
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

TEST_F(AsAnotherUser, UnderNfsRulesAFirstRunWhoseFileCannotBeMadeSaysWhy) {
  // A directory the user may read but not write: no file can be made for the lock, and the
  // directory's lock, which NFS refuses, is not the reason to tell.
  const std::string closed = own_directory("closed", 0500);
  BinaryCall call = as_user(quorvin_call(closed + "/day.qvn", {"true"}), kOtherUser);
  call.lock_rules = "nfs";
  const BinaryResult r = run_binary(call);
  EXPECT_EQ(255, r.status);
  EXPECT_NE(std::string::npos, r.err.find("Permission denied")) << r.err;
  ::chmod(closed.c_str(), 0700);
  EXPECT_TRUE(fs::is_empty(closed));
}

// The real platform, where a second run of the same user tries the lock just as the first
// has made the empty file at the name, before it locks it.
class SecondRunAsTheFileIsMade : public PosixBundle {
 public:
  explicit SecondRunAsTheFileIsMade(std::string path) : path_(std::move(path)) {}
  std::optional<LockResult> seconds;
  std::string reason;

 protected:
  int stat_handle(int fd, struct stat* info) override {
    if (!seconds) {
      PosixBundle second;
      int handle = -1;
      std::string where;
      seconds = second.try_lock(path_, handle, where, reason);
      if (*seconds == LockResult::kLocked) second.release_lock(handle);
    }
    return PosixBundle::stat_handle(fd, info);
  }

 private:
  std::string path_;
};

TEST_F(AsAnotherUser, UnderNfsRulesAndAUmaskThatTakesTheOwnersWriteARunAsAFirstMakesItsFileLocks) {
  // A user whose umask leaves their new files read-only to them (0277): the file of a first
  // run's lock is 0600 only once it is made, and a second run meanwhile must not be refused.
  const std::string home = own_directory("home");
  const std::string name = home + "/day.qvn";
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t group = kOtherGroup;
    if (::setgroups(1, &group) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0) {
      ::_exit(100);
    }
    ::umask(0277);
    ::setenv("QUORVIN_TEST_LOCKS", "nfs", 1);
    SecondRunAsTheFileIsMade first(name);
    int handle = -1;
    std::string where, reason;
    first.try_lock(name, handle, where, reason);
    if (first.seconds == LockResult::kFailed) std::fprintf(stderr, "%s\n", first.reason.c_str());
    ::_exit(first.seconds == LockResult::kFailed ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(100, WEXITSTATUS(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(AsAnotherUser, AFirstRunInADirectoryItMayWriteButNotReadKeepsItsRecord) {
  // The lock of a first run is the record's own new file, which needs no reading of the
  // directory; the next run finds it by its name.
  const std::string blind_dir = own_directory("blind", 0300);
  const std::string name = blind_dir + "/day.qvn";
  const BinaryCall call = as_user(quorvin_call(name, {"true"}), kOtherUser);
  const BinaryResult first = run_binary(call);
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_EQ(1, run_binary(call).status);
  ::chmod(blind_dir.c_str(), 0700);
  EXPECT_EQ((std::vector<std::string>{"day.qvn"}), TempDir::names_in(blind_dir));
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

TEST_F(AsAnotherUser, ARecordSharedForReadingIsReadListedAndNotDueWithoutAnyLock) {
  // Root's record, which the user may read but not write, where no lock can be had at all.
  const std::string shared = dir_.file("shared");
  fs::create_directory(shared);
  const std::string name = shared + "/day.qvn";
  ASSERT_EQ(0, run_binary(quorvin_call(name, {"true"})).status);
  ::chmod(name.c_str(), 0644);
  const std::string record = read_whole(name);
  BinaryCall call = as_user(quorvin_call(name, {"true"}), kOtherUser);
  call.lock_rules = "none";
  call.env = {"HOME=" + own_directory("home")};
  const BinaryResult run = run_binary(call);
  EXPECT_EQ(1, run.status) << run.err;
  EXPECT_EQ("", run.err);
  call.args.insert(call.args.begin(), "--next");
  EXPECT_EQ(1, run_binary(call).status);
  call.args = {"--list", "/i" + name};
  const BinaryResult listed = run_binary(call);
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_NE(std::string::npos, listed.out.find(name)) << listed.out;
  EXPECT_EQ(record, read_whole(name));
  EXPECT_EQ(std::vector<std::string>{"day.qvn"}, TempDir::names_in(shared));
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

}  // namespace
}  // namespace quorvin
