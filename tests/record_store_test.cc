// What every record store promises, shown on the control file store over the fake
// files and locks: a version per reading, a write only over the state it names, a restore only
// over the run's own record.
#include "control/record_store.h"

#include <gtest/gtest.h>

#include "control/file_store.h"
#include "tests/fake_clock.h"
#include "tests/fake_console.h"
#include "tests/fake_files.h"
#include "tests/fake_locks.h"

namespace quorvin {
namespace {

constexpr const char* kName = "/state/day.qvn";
constexpr const char* kOld = "@day\n$x \n#0:00;1/7/2024\n";
constexpr const char* kNew = "@day\n$x \n#0:00;2/7/2024\n";
constexpr const char* kOthers = "@day\n$x \n#0:00;3/7/2024\n";

// What the file store uses, on one clock and one record of events.
struct StoreFakes : FakeFiles, FakeLocks, FakeClock, FakeConsole {};

class RecordStoreTest : public ::testing::Test {
 protected:
  FileRecordStore store_of(const char* name) { return {os_, os_, os_, os_, name, true}; }

  StoreFakes os_;
  FileRecordStore store_ = store_of(kName);
};

TEST_F(RecordStoreTest, AReadingHasAVersionThatTellsEveryStateApart) {
  const StoredRecord absent = store_.read();
  EXPECT_EQ(ReadResult::kAbsent, absent.result);
  os_.files[kName] = "";
  const StoredRecord empty = store_.read();
  EXPECT_EQ(ReadResult::kRead, empty.result);
  os_.files[kName] = kOld;
  const StoredRecord old = store_.read();
  EXPECT_EQ(kOld, old.bytes);
  EXPECT_NE(absent.version, empty.version);
  EXPECT_NE(empty.version, old.version);
  EXPECT_EQ(old.version, store_.read().version);
  // A line end written as CR LF is the same record.
  os_.files[kName] = "@day\r\n$x \r\n#0:00;1/7/2024\r\n";
  EXPECT_EQ(old.version, store_.read().version);
  os_.unreadable[kName] = "Input/output error";
  const StoredRecord failed = store_.read();
  EXPECT_EQ(ReadResult::kFailed, failed.result);
  EXPECT_EQ("Input/output error", failed.reason);
}

TEST_F(RecordStoreTest, AWriteGoesOnlyOverTheStateItsVersionNames) {
  os_.files[kName] = kOld;
  const StoredRecord seen = store_.read();
  os_.files[kName] = kOthers;  // another run recorded meanwhile
  StoreResult changed = store_.write_if_unchanged(seen.version, kNew);
  EXPECT_EQ(StoreResult::kChanged, changed.status);
  EXPECT_EQ(kOthers, changed.found.bytes);
  EXPECT_EQ(kOthers, os_.files[kName]);
  // From what it found, the write goes through; its version is that of the new state.
  StoreResult written = store_.write_if_unchanged(changed.found.version, kNew);
  EXPECT_EQ(StoreResult::kWritten, written.status);
  EXPECT_EQ(kNew, os_.files[kName]);
  EXPECT_EQ(store_.read().version, written.version);
  // A first record goes only where there is none.
  const StoredRecord absent = store_of("/state/other.qvn").read();
  EXPECT_EQ(StoreResult::kChanged, store_.write_if_unchanged(absent.version, kNew).status);
}

TEST_F(RecordStoreTest, TheEmptyFileMadeForTheLockIsNoRecordAndGoesUnlessOneTakesItsPlace) {
  // The lock makes the record's empty file where the name holds none, and locks that.
  const auto lock_makes_the_file = [this] {
    os_.lock_results = {LockResult::kMadeAndLocked};
    os_.on_lock = [this] { os_.files.emplace(kName, ""); };
  };
  const StoredRecord absent = store_.read();
  lock_makes_the_file();
  const StoreResult first = store_.write_if_unchanged(absent.version, kNew);
  EXPECT_EQ(StoreResult::kWritten, first.status);
  EXPECT_EQ(kNew, os_.files[kName]);
  // Read before another removed it: the run decides again from no record, and the file
  // made for its lock goes.
  const StoredRecord seen = store_.read();
  os_.files.erase(kName);
  lock_makes_the_file();
  const StoreResult changed = store_.write_if_unchanged(seen.version, kOthers);
  EXPECT_EQ(StoreResult::kChanged, changed.status);
  EXPECT_EQ(ReadResult::kAbsent, changed.found.result);
  EXPECT_EQ(absent.version, changed.found.version);
  EXPECT_EQ(0u, os_.files.count(kName));
  // A write that fails leaves no record behind, as where the directory was locked.
  for (const char* step : {"create", "rename"}) {
    SCOPED_TRACE(step);
    os_.fail_step = step;
    lock_makes_the_file();
    EXPECT_EQ(StoreResult::kFailed, store_.write_if_unchanged(absent.version, kNew).status);
    EXPECT_EQ(0u, os_.files.count(kName));
  }
  // An empty record that no lock made is a record: a run that found none does not write.
  os_.fail_step.clear();
  os_.on_lock = nullptr;
  os_.files[kName] = "";
  EXPECT_EQ(StoreResult::kChanged, store_.write_if_unchanged(absent.version, kNew).status);
  EXPECT_EQ("", os_.files[kName]);
}

TEST_F(RecordStoreTest, TheLockIsHeldOnlyForTheSecondReadingAndTheWrite) {
  os_.files[kName] = kOld;
  const StoredRecord seen = store_.read();
  EXPECT_TRUE(os_.events.back().rfind("read ", 0) == 0);
  os_.events.clear();
  ASSERT_EQ(StoreResult::kWritten, store_.write_if_unchanged(seen.version, kNew).status);
  EXPECT_EQ((std::vector<std::string>{"lock /state/day.qvn", "read /state/day.qvn",
                                      "rename /state/day.qvn", "unlock"}),
            os_.events);
}

TEST_F(RecordStoreTest, ARestoreTakesBackOnlyTheRunsOwnRecord) {
  os_.files[kName] = kOld;
  const StoredRecord previous = store_.read();
  const StoreResult mine = store_.write_if_unchanged(previous.version, kNew);
  ASSERT_EQ(StoreResult::kWritten, mine.status);
  EXPECT_EQ(StoreResult::kWritten, store_.restore(mine.version, previous).status);
  EXPECT_EQ(kOld, os_.files[kName]);

  // Another run's record stays.
  const StoreResult again = store_.write_if_unchanged(previous.version, kNew);
  os_.files[kName] = kOthers;
  const StoreResult kept = store_.restore(again.version, previous);
  EXPECT_EQ(StoreResult::kChanged, kept.status);
  EXPECT_EQ(kOthers, os_.files[kName]);

  // A record that was absent before is absent again.
  os_.files.erase(kName);
  const StoredRecord none = store_.read();
  const StoreResult first = store_.write_if_unchanged(none.version, kNew);
  ASSERT_EQ(StoreResult::kWritten, first.status);
  EXPECT_EQ(StoreResult::kWritten, store_.restore(first.version, none).status);
  EXPECT_EQ(0u, os_.files.count(kName));

  // Not where another process replaced the file meanwhile, under the lock.
  const StoreResult second = store_.write_if_unchanged(none.version, kNew);
  ASSERT_EQ(StoreResult::kWritten, second.status);
  os_.lock_lost = "another process replaced or removed the control file meanwhile";
  const StoreResult lost = store_.restore(second.version, none);
  EXPECT_EQ(StoreResult::kFailed, lost.status);
  EXPECT_EQ(StoreResult::kLock, lost.step);
  EXPECT_EQ(kNew, os_.files[kName]);
}

TEST_F(RecordStoreTest, AFileThatCannotBeReadAgainUnderTheLockIsNoAbsentOne) {
  const StoredRecord absent = store_.read();
  ASSERT_EQ(ReadResult::kAbsent, absent.result);
  // Made meanwhile by someone else, and unreadable: no first record goes over it.
  os_.files[kName] = kOthers;
  os_.unreadable[kName] = "Input/output error";
  const StoreResult failed = store_.write_if_unchanged(absent.version, kNew);
  EXPECT_EQ(StoreResult::kFailed, failed.status);
  EXPECT_EQ(StoreResult::kRead, failed.step);
  EXPECT_EQ("Input/output error", failed.reason);
  EXPECT_EQ(kOthers, os_.files[kName]);
}

TEST_F(RecordStoreTest, AFailureSaysWhereAndWhy) {
  os_.files[kName] = kOld;
  const StoredRecord seen = store_.read();
  const std::pair<std::string, std::string> steps[] = {
      {"create", "/state/day.qvn.new"}, {"write", "/state/day.qvn.new"},
      {"sync", "/state/day.qvn.new"},   {"close", "/state/day.qvn.new"},
      {"rename", "/state/day.qvn"},
  };
  for (const auto& [step, path] : steps) {
    os_.fail_step = step;
    const StoreResult failed = store_.write_if_unchanged(seen.version, kNew);
    EXPECT_EQ(StoreResult::kFailed, failed.status) << step;
    EXPECT_EQ(StoreResult::kWrite, failed.step) << step;
    EXPECT_EQ(path, failed.path) << step;
    EXPECT_EQ("Input/output error", failed.reason) << step;
    EXPECT_EQ(kOld, os_.files[kName]) << step;
    EXPECT_EQ(0u, os_.files.count("/state/day.qvn.new")) << step;
  }
  os_.fail_step.clear();
  os_.lock_lost = "another process replaced or removed the control file meanwhile";
  const StoreResult lost = store_.write_if_unchanged(seen.version, kNew);
  EXPECT_EQ(StoreResult::kLock, lost.step);
  EXPECT_EQ(kName, lost.path);
  EXPECT_EQ(kOld, os_.files[kName]);
  os_.lock_lost.clear();
  os_.lock_results.assign(1000, LockResult::kBusy);
  EXPECT_EQ(StoreResult::kLockBusy, store_.write_if_unchanged(seen.version, kNew).step);
}

}  // namespace
}  // namespace quorvin
