// Runs on file systems whose locks follow other rules, through the shim preloaded into the
// binary: NFS's (an exclusive lock only through a descriptor open for writing, so none on a
// directory) and none at all.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/binary.h"
#include "tests/hostile_support.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

BinaryCall under(const char* rules, BinaryCall call) {
  call.lock_rules = rules;
  return call;
}

TEST(LockRules, UnderNfsRulesAFirstRunADueRunAndRunsAtOnceEachRunTheActionOnce) {
  for (const bool first_run : {true, false}) {
    SCOPED_TRACE(first_run);
    TempDir dir;
    const std::string name = dir.file("day.qvn"), log = dir.file("log");
    const std::vector<std::string> action = {"echo ran >> " + log};
    if (!first_run) write_whole(name, due_record(action));
    const BinaryResult first = run_binary(under("nfs", quorvin_call(name, action)));
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("", first.err);
    EXPECT_EQ(0u, read_whole(name).find("@day\n$echo ran >> " + log + " \n#0:00;"));
    EXPECT_EQ(1, run_binary(under("nfs", quorvin_call(name, action))).status);
    EXPECT_EQ("ran\n", read_whole(log));
    EXPECT_EQ((std::vector<std::string>{"day.qvn", "log"}), dir.names());

    // Many at once, on the record of a first run and on a due one.
    fs::remove(log);
    if (first_run) {
      fs::remove(name);
    } else {
      write_whole(name, due_record(action));
    }
    const std::vector<int> statuses =
        run_binary_at_once(under("nfs", quorvin_call(name, action)), 40);
    EXPECT_EQ(1, std::count(statuses.begin(), statuses.end(), 0));
    EXPECT_EQ(39, std::count(statuses.begin(), statuses.end(), 1));
    EXPECT_EQ("ran\n", read_whole(log));
  }
}

TEST(LockRules, WhereNoLockCanBeHadADueRunStopsAndLeavesTheRecordAsItWas) {
  for (const bool first_run : {true, false}) {
    SCOPED_TRACE(first_run);
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    const std::vector<std::string> action = {"touch", dir.file("ran")};
    if (!first_run) write_whole(name, due_record(action));
    const BinaryResult r = run_binary(under("none", quorvin_call(name, action)));
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Error: Unable to lock control file " + name + "\n" + name +
                  ": the file system refuses the lock: No locks available\n",
              r.err);
    EXPECT_FALSE(fs::exists(dir.file("ran")));
    if (first_run) {
      EXPECT_TRUE(dir.names().empty());  // the file made for the lock is gone again
    } else {
      EXPECT_EQ(due_record(action), read_whole(name));
      EXPECT_EQ(std::vector<std::string>{"day.qvn"}, dir.names());
    }
  }
}

TEST(LockRules, WithoutAnyLockARecordThatIsNotDueIsReadListedAndAskedAbout) {
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  const std::vector<std::string> action = {"touch", dir.file("ran")};
  ASSERT_EQ(0, run_binary(quorvin_call(name, action)).status);
  fs::remove(dir.file("ran"));
  const std::string record = read_whole(name);
  EXPECT_EQ(1, run_binary(under("none", quorvin_call(name, action))).status);
  BinaryCall list = under("none", BinaryCall());
  list.args = {"--list", "/i" + name};
  const BinaryResult listed = run_binary(list);
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_NE(std::string::npos, listed.out.find(name)) << listed.out;
  BinaryCall next = under("none", quorvin_call(name, action));
  next.args.insert(next.args.begin(), "--next");
  const BinaryResult asked = run_binary(next);
  EXPECT_EQ(1, asked.status) << asked.err;
  EXPECT_EQ("", asked.err);
  EXPECT_EQ(record, read_whole(name));
  EXPECT_FALSE(fs::exists(dir.file("ran")));
}

TEST(LockRules, FirstRunsAtOnceFromMachinesOfTheirOwnOnNfsRunTheActionOnce) {
  // Each run stands for a machine of its own sharing the home: a directory's lock holds back
  // none of the others, so the lock of a first run is on the file it makes.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string name = dir.file("day.qvn"), log = dir.file("log");
    const std::vector<std::string> action = {"echo ran >> " + log};
    run_binary_at_once(under("nfs-clients", quorvin_call(name, action)), 100);
    EXPECT_EQ("ran\n", read_whole(log));
  }
}

TEST(LockRules, TheShimsCopyForOtherUsersNeverWritesThroughALinkPutInItsPlace) {
  // Another user of the machine links the name the copy would have in /tmp to a file of
  // root's; the tests, run by root, then preload the shim (a fresh test process, the same
  // pid: the copy is made once per process).
  TempDir dir;
  const std::string kept = dir.file("kept");
  write_whole(kept, "root's own\n");
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string planted = "/tmp/quorvin-lock-rules-" + std::to_string(::getpid()) + ".so";
    (void)!::symlink(kept.c_str(), planted.c_str());
    ::execl("/proc/self/exe", "quorvin_tests",
            "--gtest_filter=LockRules.WhereNoLockCanBeHadADueRunStopsAndLeavesTheRecordAsItWas",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ::unlink(("/tmp/quorvin-lock-rules-" + std::to_string(child) + ".so").c_str());
  EXPECT_TRUE(WIFEXITED(status));  // the test it ran passed or not: what counts is the file
  EXPECT_TRUE(read_whole(kept) == "root's own\n") << "the shim was copied over the link's target";
}

TEST(LockRules, TheFileMadeForTheLockOfAFirstRunGoesWhenNothingIsWrittenInItsPlace) {
  // A directory where the new record is to be made: it cannot be written, and the name
  // holds nothing again.
  TempDir dir;
  const std::string name = dir.file("day.qvn");
  fs::create_directory(name + ".new");
  const BinaryCall call = under("nfs", quorvin_call(name, {"touch", dir.file("ran")}));
  const BinaryResult r = run_binary(call);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("Error: Unable to open data file " + name +
                " so unable to set up delay for next run\n" + name + ".new: Is a directory\n",
            r.err);
  EXPECT_EQ(std::vector<std::string>{"day.qvn.new"}, dir.names());
  // One left by a run killed before it wrote is an empty record: due, and written over.
  fs::remove(name + ".new");
  write_whole(name, "");
  EXPECT_EQ(0, run_binary(call).status);
  EXPECT_TRUE(fs::exists(dir.file("ran")));
  EXPECT_EQ(0u, read_whole(name).find("@day\n$touch "));
}

}  // namespace
}  // namespace quorvin
