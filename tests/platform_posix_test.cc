/*
 * Runs the POSIX side of the platform against the real system: files and directories in a
 * temporary directory of the test's own, real locks, a pseudo-terminal, a shell, a datagram socket
 * and forked children. Records are written through a Session and write_record, whose empty Outcome
 * means the record was written, while 255 means it was not. Some tests change what belongs to the
 * whole process, such as the umask, the environment or the standard streams, and put it back
 * before they end, because later tests may share the process. Forked children report through the
 * status they give _exit, so that they run none of the test framework's own ending.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "control/control_file.h"
#include "control/file_store.h"
#include "platform/host_posix.h"
#include "platform/signal_names_posix.h"
#include "tests/fake_platform.h"
#include "tests/posix_bundle.h"
#include "tests/temp_dir.h"
#include "tests/write_record.h"

namespace quorvin {
namespace {

// The real platform with one step of the file replacement made to fail.
class FailingFiles : public PosixBundle {
 public:
  // The step that fails, by the name each override compares with; the empty string fails none.
  std::string fail_step;
  // The real call is skipped, so no temporary file comes into being and the reason is left as it
  // was.
  int create_new(const std::string& path, const Replacement& like, std::string& reason) override {
    return fail_step == "create" ? -1 : PosixFiles::create_new(path, like, reason);
  }
  // Failing here leaves a temporary file that exists but is empty, so the caller has something to
  // clean up.
  bool write_all(int handle, std::string_view data, std::string& reason) override {
    return fail_step != "write" && PosixFiles::write_all(handle, data, reason);
  }
  bool sync_file(int handle, std::string& reason) override {
    return fail_step != "sync" && PosixFiles::sync_file(handle, reason);
  }
  // The real close comes first even when this step is to fail, because the descriptor would
  // otherwise leak; only the answer is changed.
  bool close_file(int handle, std::string& reason) override {
    const bool closed = PosixFiles::close_file(handle, reason);
    return fail_step != "close" && closed;
  }
  // With the real rename skipped, the complete new record is still under its temporary name and
  // the old file under its own.
  bool rename_file(const std::string& from, const std::string& to, std::string& reason) override {
    return fail_step != "rename" && PosixFiles::rename_file(from, to, reason);
  }
};

// Gives the permission bits with set-id and sticky bits, following a link at the path. A path that
// cannot be looked at gives 0, which differs from the modes the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The fields count from different origins: year 124 is 1900 + 124 = 2024, and month 6 is July
// because January is 0. The time of day stays zero, so a record of it reads "#0:00;3/7/2024".
std::tm third_of_july() {
  std::tm t = {};
  t.tm_year = 124;
  t.tm_mon = 6;
  t.tm_mday = 3;
  return t;
}

// Each step of the replacement fails in turn, in a fresh directory. Whichever it is, the old
// content must survive whole and day.qvn must be the only name left. The last round, with an empty
// step, shows that the same set-up succeeds when nothing fails.
TEST(PosixControlFile, AFailedStepLeavesTheOldFileAndNoTemporary) {
  for (const char* step : {"create", "write", "sync", "close", "rename", ""}) {
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    write_whole(name, "old content\n");
    FailingFiles os;
    os.fail_step = step;
    Session session{os};
    Outcome end = write_record(session, name, "day", "x ", third_of_july(), -1);
    SCOPED_TRACE(step);
    // Checked for success as well as failure: the temporary file is either renamed or removed.
    EXPECT_EQ(std::vector<std::string>{"day.qvn"}, dir.names());
    if (*step == '\0') {
      EXPECT_FALSE(end);
      EXPECT_EQ("@day\n$x \n#0:00;3/7/2024\n", read_whole(name));
    } else {
      EXPECT_EQ(255, end.value_or(-1));
      EXPECT_EQ("old content\n", read_whole(name));
    }
  }
}

// The directory "gone" is not made on the way, so the temporary directory stays empty.
TEST(PosixControlFile, AMissingDirectoryIsAnError) {
  TempDir dir;
  PosixBundle os;
  Session session{os};
  EXPECT_EQ(
      255,
      write_record(session, dir.file("gone/day.qvn"), "day", "", third_of_july(), -1).value_or(-1));
  EXPECT_TRUE(dir.names().empty());
}

// The rename puts a new file where the link was, instead of writing through it. The links are
// relative, so they resolve from the directory that holds them.
TEST(PosixControlFile, ALinkAtTheNameIsReplacedAndItsTargetNeverWritten) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  write_whole(dir.file("real/victim.txt"), "not a control file\n");
  std::filesystem::create_symlink("real/victim.txt", dir.file("day.qvn"));
  // Opening this link for writing with O_CREAT would make the file "nowhere", which is what the
  // last check of the test rules out.
  std::filesystem::create_symlink("real/nowhere", dir.file("dangling.qvn"));
  PosixBundle os;
  Session session{os};
  for (const char* name : {"day.qvn", "dangling.qvn"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(write_record(session, dir.file(name), "day", "", third_of_july(), -1));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file(name)));
    EXPECT_EQ("@day\n$\n#0:00;3/7/2024\n", read_whole(dir.file(name)));
    // The link has no mode worth taking over, and neither does its target: the new file is private
    // to its owner.
    EXPECT_EQ(0600u, mode_of(dir.file(name)));
  }
  EXPECT_EQ("not a control file\n", read_whole(dir.file("real/victim.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("real/nowhere")));
}

TEST(PosixControlFile, OnlyARegularFileIsReplaced) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.qvn");
  // A plain open of a pipe for writing blocks until a reader comes, so code that opened it before
  // looking at its type could hang here.
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  PosixBundle os;
  Session session{os};
  testing::internal::CaptureStderr();
  EXPECT_EQ(255, write_record(session, pipe, "day", "", third_of_july(), -1).value_or(-1));
  EXPECT_NE("", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_EQ(std::vector<std::string>{"pipe.qvn"}, dir.names());  // no temporary file
}

TEST(PosixControlFile, AFailureNamesTheFileAndTheReason) {
  // The control file and the file at fault can differ, since the new record is first written under
  // the name with ".new" added. For "gone/day.qvn" the first line of the message names that file,
  // and the second names "gone/day.qvn.new" as the one that could not be made.
  struct Case {
    const char* in_the_way;  // a directory made at this name, if any
    const char* name;        // the control file
    const char* failed;      // the file the message names, with its reason
  };
  const Case cases[] = {
      {"day.qvn", "day.qvn", "day.qvn: not a regular file"},
      {"day.qvn.new", "day.qvn", "day.qvn.new: Is a directory"},
      {nullptr, "gone/day.qvn", "gone/day.qvn.new: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    TempDir dir;
    // A directory at "day.qvn.new" cannot be cleared away like a leftover file, so the replacement
    // has to stop there.
    if (c.in_the_way != nullptr) std::filesystem::create_directory(dir.file(c.in_the_way));
    PosixBundle os;
    Session session{os};
    testing::internal::CaptureStderr();
    EXPECT_EQ(255,
              write_record(session, dir.file(c.name), "day", "", third_of_july(), -1).value_or(-1));
    EXPECT_EQ("Error: Unable to open data file " + dir.file(c.name) +
                  " so unable to set up delay for next run\n" + dir.path() + "/" + c.failed + "\n",
              testing::internal::GetCapturedStderr());
  }
}

// A temporary file left behind must not block later runs, and its half-written bytes must not get
// into the new record.
TEST(PosixControlFile, ALeftoverOfAKilledRunIsReplacedNotFollowed) {
  TempDir dir;
  write_whole(dir.file("victim"), "keep\n");
  // A killed run's temporary file, or a link planted in its place.
  for (bool link : {false, true}) {
    if (link) {
      // The first round renamed its temporary file away, so there is usually nothing to remove;
      // remove then returns false and does not throw.
      std::filesystem::remove(dir.file("day.qvn.new"));
      std::filesystem::create_symlink(dir.file("victim"), dir.file("day.qvn.new"));
    } else {
      write_whole(dir.file("day.qvn.new"), "half a rec");
    }
    PosixBundle os;
    Session session{os};
    EXPECT_FALSE(write_record(session, dir.file("day.qvn"), "day", "", third_of_july(), -1));
    EXPECT_EQ("@day\n$\n#0:00;3/7/2024\n", read_whole(dir.file("day.qvn")));
    EXPECT_EQ((std::vector<std::string>{"day.qvn", "victim"}), dir.names());
    // Had the link been opened for writing, the record would have ended up in the victim.
    EXPECT_EQ("keep\n", read_whole(dir.file("victim")));
  }
}

// The difference matters to callers: an absent file means there is no record yet, while a file
// that cannot be read is an error.
TEST(PosixSeams, OnlyAMissingFileIsAbsent) {
  TempDir dir;
  write_whole(dir.file("file"), "x");
  ASSERT_EQ(0, ::mkfifo(dir.file("pipe").c_str(), 0600));
  // Reading this device would never reach an end, so it has to be refused by its type and not by
  // its size.
  std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
  // One byte over the limit, the smallest size that must be refused.
  write_whole(dir.file("big"), std::string(kLargestControlFile + 1, '#'));
  PosixFiles os;
  std::string content, reason;
  EXPECT_EQ(ReadResult::kAbsent, os.read_file(dir.file("missing"), 100, content, reason));
  // A path that goes on below a regular file fails with ENOTDIR, not ENOENT, and still counts as
  // absent.
  EXPECT_EQ(ReadResult::kAbsent, os.read_file(dir.file("file/below"), 100, content, reason));
  EXPECT_EQ(ReadResult::kRead, os.read_file(dir.file("file"), 100, content, reason));
  EXPECT_EQ("x", content);
  const std::pair<std::string, const char*> failing[] = {
      {dir.path(), "not a regular file"},
      {dir.file("pipe"), "not a regular file"},
      {dir.file("zero"), "not a regular file"},
      {dir.file("big"), "file too large"},
  };
  for (const auto& [path, expected] : failing) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ReadResult::kFailed, os.read_file(path, kLargestControlFile, content, reason));
    EXPECT_EQ(expected, reason);
    // The string still held "x" from the successful read above, so the first round also shows that
    // a failed read clears old content.
    EXPECT_EQ("", content);
  }
}

// A file is read to its end whatever size it gave when it was looked at: its size exactly,
// the limit exactly, several reads' worth, and a file of the kernel's that says it is empty.
TEST(PosixSeams, ReadsAWholeFileWhateverItsSizeSaid) {
  TempDir dir;
  std::string pattern;
  // Numbers on lines of their own, at least 3 * 8192 + 5 = 24581 bytes, so that a lost, repeated
  // or swapped block would change the content.
  for (int i = 0; pattern.size() < 3 * 8192 + 5; ++i) pattern += std::to_string(i) + "\n";
  const std::pair<std::string, std::size_t> files[] = {{"", 100},
                                                       {"x", 1},
                                                       {"@day\n$\n#0:00;1/1/2024\n", 100},
                                                       {pattern, pattern.size()},
                                                       {pattern, kLargestControlFile}};
  PosixFiles os;
  std::string content, reason;
  for (const auto& [bytes, limit] : files) {
    SCOPED_TRACE(bytes.size());
    write_whole(dir.file("f"), bytes);
    ASSERT_EQ(ReadResult::kRead, os.read_file(dir.file("f"), limit, content, reason)) << reason;
    EXPECT_EQ(bytes, content);
  }
  // The file still holds the pattern from the last round, now one byte longer than the limit
  // allows.
  EXPECT_EQ(ReadResult::kFailed, os.read_file(dir.file("f"), pattern.size() - 1, content, reason));
  EXPECT_EQ("file too large", reason);
  std::optional<std::time_t> written;
  // The kernel gives this file a size of 0, so a reader that trusted the size would return
  // nothing. The second line looked for stands well below the first, which shows that reading went
  // on past the start.
  ASSERT_EQ(ReadResult::kRead, os.read_file_and_time("/proc/self/status", kLargestControlFile,
                                                     content, reason, written));
  EXPECT_EQ(0u, content.find("Name:\t")) << content;
  EXPECT_NE(std::string::npos, content.find("\nSigIgn:\t")) << content;
}

// Sets a variable for the life of the object, or removes it when the value is null, and restores
// what was there before. The environment belongs to the whole process, so the object must outlive
// the calls that depend on it.
class EnvironmentVariable {
 public:
  // setenv copies the value, so a temporary string will do for it. The name is kept only as a
  // pointer and must outlive the object, as a literal does.
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (had_) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentVariable() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was set to the empty string from one that was not set, which old_ alone
  // cannot.
  bool had_;
};

// The directory of the tool itself is private at 0700, while the parents made on the way to it get
// the usual 0755.
TEST(PosixStateDirectory, IsMadePrivateUnderTheStateHomeWhateverTheUmask) {
  TempDir dir;
  // This mask takes every permission from a new directory: mkdir with 0700 would leave mode 0000,
  // and nothing could then be made below it. It is set after the temporary directory has been
  // made, which would otherwise suffer too.
  const mode_t old_umask = ::umask(0777);
  {
    EnvironmentVariable state("XDG_STATE_HOME", dir.file("state/deep").c_str());
    PosixEnvironment os;
    const StateDirectory made = os.state_directory();
    EXPECT_EQ(StateDirectory::kNone, made.problem);
    EXPECT_EQ(dir.file("state/deep/quorvin/"), made.path);
    EXPECT_EQ(0700u, mode_of(dir.file("state/deep/quorvin")));
    EXPECT_EQ(0755u, mode_of(dir.file("state/deep")));
    EXPECT_EQ(0755u, mode_of(dir.file("state")));
  }
  {
    // A relative path in this variable is ignored, and the default below HOME is used.
    EnvironmentVariable relative("XDG_STATE_HOME", "relative/path");
    EnvironmentVariable home("HOME", dir.file("home").c_str());
    PosixEnvironment os;
    EXPECT_EQ(dir.file("home/.local/state/quorvin/"), os.state_directory().path);
    EXPECT_EQ(0700u, mode_of(dir.file("home/.local/state/quorvin")));
    EXPECT_EQ(0755u, mode_of(dir.file("home/.local")));
  }
  ::umask(old_umask);
}

TEST(PosixStateDirectory, ADirectoryOthersMayWriteIsRefused) {
  TempDir dir;
  EnvironmentVariable state("XDG_STATE_HOME", dir.path().c_str());
  ASSERT_EQ(0, ::mkdir(dir.file("quorvin").c_str(), 0700));
  PosixEnvironment os;
  // Write permission for the group alone, for others alone and for both. Each is set with chmod,
  // since the umask would cut the mode given to mkdir.
  for (mode_t mode : {0770, 0702, 0777}) {
    ::chmod(dir.file("quorvin").c_str(), mode);
    EXPECT_EQ(StateDirectory::kOpenToOthers, os.state_directory().problem) << mode;
  }
  ::chmod(dir.file("quorvin").c_str(), 0755);
  EXPECT_EQ(StateDirectory::kNone, os.state_directory().problem);
  // Something that is no directory cannot be made one.
  ::rmdir(dir.file("quorvin").c_str());
  write_whole(dir.file("quorvin"), "");
  EXPECT_EQ(StateDirectory::kCannotCreate, os.state_directory().problem);
}

// Reading needs the path but must leave no trace, so a missing directory is no problem and its
// path is still given. Even the parent "state" must not appear.
TEST(PosixStateDirectory, IsFoundWithoutBeingMadeForReadingOnly) {
  TempDir dir;
  EnvironmentVariable state("XDG_STATE_HOME", dir.file("state").c_str());
  PosixEnvironment os;
  const StateDirectory missing = os.existing_state_directory();
  EXPECT_EQ(StateDirectory::kNone, missing.problem);
  EXPECT_EQ(dir.file("state/quorvin/"), missing.path);
  EXPECT_EQ(std::vector<std::string>{}, dir.names());
  // The checks of a run still hold.
  ASSERT_EQ(0, ::mkdir(dir.file("state").c_str(), 0700));
  // Group write is added by the chmod that follows, because a common umask of 022 would turn a
  // mkdir mode of 0720 into 0700.
  ASSERT_EQ(0, ::mkdir(dir.file("state/quorvin").c_str(), 0700));
  ::chmod(dir.file("state/quorvin").c_str(), 0720);
  EXPECT_EQ(StateDirectory::kOpenToOthers, os.existing_state_directory().problem);
  ::chmod(dir.file("state/quorvin").c_str(), 0700);
  EXPECT_EQ(StateDirectory::kNone, os.existing_state_directory().problem);
  ::rmdir(dir.file("state/quorvin").c_str());
  write_whole(dir.file("state/quorvin"), "");
  EXPECT_EQ(StateDirectory::kCannotCreate, os.existing_state_directory().problem);
}

TEST(PosixSeams, ListsADirectoryAndTellsWhenAFileWasWritten) {
  TempDir dir;
  write_whole(dir.file("a.qvn"), "x");
  write_whole(dir.file(".hidden"), "x");
  ASSERT_EQ(0, ::mkdir(dir.file("sub").c_str(), 0700));
  PosixFiles os;
  std::vector<std::string> names;
  std::string reason;
  EXPECT_EQ(ReadResult::kRead, os.list_directory(dir.path(), names, reason));
  // A directory gives its entries in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".hidden", "a.qvn", "sub"}), names);
  EXPECT_EQ(ReadResult::kAbsent, os.list_directory(dir.file("missing"), names, reason));
  // A regular file where a directory is expected counts as absent, like a path below a regular
  // file.
  EXPECT_EQ(ReadResult::kAbsent, os.list_directory(dir.file("a.qvn"), names, reason));

  const std::time_t when = 1719871200;
  // Access time, then modification time, both on a whole second so that the comparison with a
  // time_t is exact.
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("a.qvn").c_str(), times, 0));
  std::optional<std::time_t> written;
  std::string content;
  EXPECT_EQ(ReadResult::kRead,
            os.read_file_and_time(dir.file("a.qvn"), 100, content, reason, written));
  EXPECT_EQ("x", content);
  EXPECT_EQ(when, written);
  // Emptied first, or the time of the previous file would still be there for the last check.
  written.reset();
  EXPECT_EQ(ReadResult::kAbsent,
            os.read_file_and_time(dir.file("missing"), 100, content, reason, written));
  EXPECT_FALSE(written);
}

// The two successful results tell the caller whether the file was there before or was made by the
// lock. Release does not remove the file: both names are still listed afterwards.
TEST(PosixLock, IsTakenOnTheFileOrWhereThereIsNoneOnAnEmptyOneMadeForIt) {
  TempDir dir;
  PosixLocks os;
  const std::string name = dir.file("day.qvn"), other = dir.file("week.qvn");
  int handle = -1, second = -1;
  std::string where, reason;
  // No file yet: an empty one is made at the name and locked; a first run of another
  // record in the same directory is not held up.
  ASSERT_EQ(LockResult::kMadeAndLocked, os.try_lock(name, handle, where, reason)) << reason;
  EXPECT_EQ("", read_whole(name));
  struct stat made;
  ASSERT_EQ(0, ::stat(name.c_str(), &made));
  EXPECT_EQ(0600u, made.st_mode & 0777);
  // Busy even within one process, so the lock goes with the open handle. The per-process locks of
  // fcntl would let this second attempt through.
  EXPECT_EQ(LockResult::kBusy, os.try_lock(name, second, where, reason));
  ASSERT_EQ(LockResult::kMadeAndLocked, os.try_lock(other, second, where, reason)) << reason;
  EXPECT_TRUE(os.lock_still_held(name, handle, reason)) << reason;
  os.release_lock(second);
  os.release_lock(handle);
  EXPECT_EQ((std::vector<std::string>{"day.qvn", "week.qvn"}), dir.names());
  // A file: it is locked itself, and only it.
  write_whole(name, "@day\n");
  ASSERT_EQ(LockResult::kLocked, os.try_lock(name, handle, where, reason)) << reason;
  EXPECT_EQ(LockResult::kBusy, os.try_lock(name, second, where, reason));
  // The empty file left by the first half is now an existing file, so this is kLocked and not
  // kMadeAndLocked.
  ASSERT_EQ(LockResult::kLocked, os.try_lock(other, second, where, reason)) << reason;
  os.release_lock(second);
  os.release_lock(handle);
  EXPECT_EQ((std::vector<std::string>{"day.qvn", "week.qvn"}), dir.names());
  EXPECT_EQ(LockResult::kFailed, os.try_lock(dir.file("missing/dir/x"), handle, where, reason));
  EXPECT_EQ("No such file or directory", reason);
  // Where the failure was is given as the directory that could not be used, not as the name asked
  // for.
  EXPECT_EQ(dir.file("missing/dir"), where);
}

// The lock belongs to the link itself. That the target can be locked meanwhile through a second
// handle proves it was not locked through the link.
TEST(PosixLock, ALinkAtTheNameIsNeverFollowedAndItsTargetStaysUnlocked) {
  TempDir dir;
  PosixLocks os;
  const std::string name = dir.file("day.qvn"), target = dir.file("shared.qvn");
  write_whole(target, "@day\n");
  std::filesystem::create_symlink(target, name);
  int handle = -1, second = -1;
  std::string where, reason;
  ASSERT_EQ(LockResult::kLocked, os.try_lock(name, handle, where, reason)) << reason;
  EXPECT_TRUE(os.lock_still_held(name, handle, reason)) << reason;
  ASSERT_EQ(LockResult::kLocked, os.try_lock(target, second, where, reason)) << reason;
  os.release_lock(second);
  // The link gone, the lock is no longer on what is at the name.
  std::filesystem::remove(name);
  // The handle is still open and locked, but a lock only protects the record while the name leads
  // to the same file. A caller therefore has to ask again after taking it.
  EXPECT_FALSE(os.lock_still_held(name, handle, reason));
  os.release_lock(handle);
  EXPECT_EQ("@day\n", read_whole(target));
}

// A terminal that hangs up during the prompt gives no key and never will: the prompt
// waits out its countdown asleep instead of asking the dead terminal again and again, and
// a read of a key gives none at once. In a child on a new terminal of its own, which the
// test hangs up; a child that keeps asking never ends and is killed.
TEST(PosixKeys, ATerminalThatHangsUpGivesNoMoreKeys) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
  // Two pipes set the order: on "ready" the child says that its prompt has begun, and on "hung"
  // the test says that the terminal is gone. Without them the hangup could come before the prompt.
  int ready[2];
  int hung[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(hung));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGHUP is ignored because the hangup sends it to the leader of the terminal's session, which
  // this child becomes, and it would end the child. The child's copy of the master is closed
  // because the terminal hangs up only when the last copy is.
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::close(master);
    // Only a session leader without a terminal can take one as its controlling terminal, so setsid
    // must come first.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(10);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
    PosixConsole console;
    const bool keys = console.begin_prompt().keys;
    char byte = 0;
    if (::write(ready[1], "r", 1) != 1 || ::read(hung[0], &byte, 1) != 1) ::_exit(11);
    // Each look for a key waits its tenth of a second, as the countdown's ticks do.
    const auto start = std::chrono::steady_clock::now();
    bool key_came = false;
    for (int i = 0; i < 3; ++i) key_came = console.key_waiting() || key_came;
    // Three looks of a tenth of a second make about 300 ms; the bound of 250 ms leaves some slack,
    // yet looks that return at once fall far short of it.
    const bool waited = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250);
    // Must give -1 at once. The exit statuses from 10 to 15 then tell which check in the child
    // failed.
    const int key = console.read_key();
    console.end_prompt();
    ::_exit(!keys ? 12 : key_came ? 13 : !waited ? 14 : key != -1 ? 15 : 0);
  }
  ::close(slave);
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  ::close(master);
  ASSERT_EQ(1, ::write(hung[1], "h", 1));
  int status = -1;
  // Up to 200 * 50 ms = 10 seconds. When the child ends in time, this loop has already reaped it,
  // so the next waitpid gives -1 and not 0, and the status collected here is kept.
  for (int i = 0; i < 200 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the prompt kept asking a terminal that had hung up";
  }
  for (int fd : {ready[0], ready[1], hung[0], hung[1]}) ::close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(PosixStreams, StandardOutputComesBeforeTheErrorWrittenAfterIt) {
  TempDir dir;
  const std::string both = dir.file("both");
  // Output still buffered from earlier would otherwise be written into the file once the
  // descriptors are switched.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  // Both streams are made to share this one open file, so the file shows the order in which the
  // writes really reached the system.
  const int file = ::open(both.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::dup2(file, STDERR_FILENO);
  {
    PosixConsole os;
    os.write_out("Quorvin v1.1: It is now\n");
    os.write_err("Error: one\n");
    os.write_out("No run this time\n");
    os.write_err("Error: two\n");
    // Must come before the descriptors are put back, or text still in the buffer would go to the
    // original output.
    os.flush();
  }
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  ::close(file);
  EXPECT_EQ("Quorvin v1.1: It is now\nError: one\nNo run this time\nError: two\n",
            read_whole(both));
}

TEST(PosixCommand, RunsThroughTheShellWhateverItsResult) {
  TempDir dir;
  PosixProcesses os;
  const std::string marker = dir.file("ran");
  std::string reason;
  CommandEnd end;
  // kRan says only that the shell was started and waited for; the command's own failure, here
  // status 3, is reported in the CommandEnd.
  EXPECT_EQ(StartResult::kRan,
            os.run_command_line("echo one > '" + marker + "'; exit 3", end, reason));
  EXPECT_EQ("one\n", read_whole(marker));
  struct Case {
    const char* command;
    int status;
    const char* signal;
  };
  // A command ended by a signal gets 128 plus its number, as in a shell: 128 + 9 = 137 for KILL. A
  // command not found is the shell's own 127, so it too counts as run.
  const Case cases[] = {
      {"exit 3", 3, ""},
      {"no-such-command-anywhere 2>/dev/null", 127, ""},
      {"kill -9 $$", 128 + 9, "KILL"},
      {"kill -INT $$", 128 + SIGINT, "INT"},
      {"exit 130", 130, ""},  // the status a signal would give, but an exit
      {"true", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartResult::kRan, os.run_command_line(c.command, end, reason)) << c.command;
    EXPECT_EQ(c.status, end.exit_status) << c.command;
    // The same CommandEnd serves every case, so the empty name expected after the INT case also
    // shows that the old one is cleared.
    EXPECT_EQ(c.signal, end.signal) << c.command;
  }
  EXPECT_EQ("", reason);
}

// The table of signal names that a system without glibc's sigabbrev_np uses names every
// number as glibc does: a run records and ends by the same names either way.
TEST(PosixSignalNames, TheTableNamesEachSignalAsGlibcDoes) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  auto text = [](const char* name) { return std::string(name != nullptr ? name : "(none)"); };
  // Starts at 0 and goes up to NSIG itself, neither of which is a signal, so that both ends of the
  // table are tried as well.
  for (int number = 0; number <= NSIG; ++number) {
    const std::string glibc = text(::sigabbrev_np(number));
    EXPECT_EQ(glibc, text(listed_signal_abbreviation(number))) << "signal " << number;
    EXPECT_EQ(glibc, text(signal_abbreviation(number))) << "signal " << number;
  }
#else
  GTEST_SKIP() << "no sigabbrev_np in this C library to hold the table against";
#endif
}

// The real platform with a system log socket of the test's own.
class LoggingEnvironment : public PosixEnvironment {
 public:
  explicit LoggingEnvironment(std::string path) : path_(std::move(path)) {}

 protected:
  // The one thing replaced: log_message goes through this path, so nothing reaches the system's
  // real log.
  std::string log_socket_path() const override { return path_; }

 private:
  std::string path_;
};

TEST(PosixLog, SendsWhatSyslogSendsAndNothingWhereNoOneListens) {
  TempDir dir;
  const std::string path = dir.file("log");
  LoggingEnvironment missing(path);
  missing.log_message("nobody hears this");  // no socket: no error, no wait

  // A datagram socket keeps message boundaries, so a single recv below gets the whole of one
  // message.
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  LoggingEnvironment os(path);
  os.log_message("run a:1 of /x/day.qvn: starting true ");
  pollfd ready = {listener, POLLIN, 0};
  // The wait is limited to five seconds; a recv on its own would block for good if nothing had
  // been sent.
  ASSERT_EQ(1, ::poll(&ready, 1, 5000));
  char message[512] = {};
  const ssize_t got = ::recv(listener, message, sizeof message - 1, 0);
  // The number in angle brackets is the facility times eight plus the level: user is 1 and notice
  // is 5, so 1 * 8 + 5 = 13.
  ASSERT_GT(got, 0);
  // Facility user, level notice, the tool's name and process; the daemon adds the time.
  EXPECT_EQ(
      "<13>quorvin[" + std::to_string(::getpid()) + "]: run a:1 of /x/day.qvn: starting true ",
      std::string(message, static_cast<size_t>(got)));
  ::close(listener);
}

TEST(PosixProcess, TellsItsHostItsIdAndWhetherAProcessLives) {
  PosixBundle os;
  // Zeroed, with the last byte kept from gethostname, because a name that is cut short may come
  // back without its end.
  char name[256] = {};
  ASSERT_EQ(0, ::gethostname(name, sizeof name - 1));
  EXPECT_EQ(name, os.host_name());
  EXPECT_EQ(::getpid(), os.process_id());
  EXPECT_TRUE(os.process_alive(::getpid()));
  EXPECT_TRUE(os.process_alive(1));  // init: another user's, alive all the same
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been waited for, so its id is free again; before that it would still exist as a
  // zombie.
  EXPECT_FALSE(os.process_alive(child));
  // For kill, 0 and -1 stand for groups of processes and would seem alive. 1 << 40 does not fit a
  // pid_t: cut to 32 bits it would become 0.
  for (long long id : {0LL, -1LL, 1LL << 40}) EXPECT_FALSE(os.process_alive(id)) << id;
  EXPECT_NE(os.random_bits(), os.random_bits());
}

// A second signal like the one passed on to the action, coming once the action has ended
// (timeout signals the run, then its whole group), waits until the run ends by it: the run
// is not ended before it has written how its action ended.
TEST(PosixCommand, ASecondSignalAfterTheActionWaitsForTheRunToEndByIt) {
  const pid_t child = ::fork();
  if (child == 0) {
    // In the test's process group, as a run started by timeout is in timeout's: only the
    // action's shell gets the signal passed on, and its background sleeper lives on.
    PosixProcesses os;
    CommandEnd end;
    std::string reason;
    const std::string me = std::to_string(::getpid());
    // The shell signals the run at once, the run passes that on, and the shell ends long before
    // its sleep of 30 seconds is over. The background sleeper sends the second signal after half a
    // second, well within the pause of 1.5 seconds that follows.
    const StartResult started = os.run_command_line(
        "(sleep 0.5; kill -TERM " + me + ") & kill -TERM " + me + "; sleep 30", end, reason);
    if (started != StartResult::kRan || end.passed_on != "TERM") ::_exit(3);
    ::usleep(1500 * 1000);  // the sleeper's signal comes meanwhile
    // The second signal must be pending, that is, arrived but held back. Status 4 means it was
    // not; had it been let through, the child would have ended by the signal and the parent would
    // see no exit at all.
    sigset_t pending;
    ::sigpending(&pending);
    ::_exit(sigismember(&pending, SIGTERM) ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace
}  // namespace quorvin
