// Locks for tests: scripted answers, and what another run does while this one waits.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "platform/locks.h"
#include "tests/fake_timeline.h"

namespace quorvin {

class FakeLocks : public Locks, public virtual FakeTimeline {
 public:
  // What the tries for the lock give, in order; then it is free. kFailed comes with
  // "Permission denied"; kMadeAndLocked tells of an empty file that `on_lock` may make.
  std::deque<LockResult> lock_results;
  std::function<void()> on_lock;  // what another run does while this one waits
  // Set: the control file is found replaced at the commit, with this reason.
  std::string lock_lost;

  LockResult try_lock(const std::string& path, int& handle, std::string& where,
                      std::string& reason) override {
    events.push_back("lock " + path);
    where = path;
    if (on_lock) on_lock();
    LockResult result = LockResult::kLocked;
    if (!lock_results.empty()) {
      result = lock_results.front();
      lock_results.pop_front();
    }
    if (result == LockResult::kFailed) reason = "Permission denied";
    if (result == LockResult::kLocked || result == LockResult::kMadeAndLocked) handle = 7;
    return result;
  }
  bool lock_still_held(const std::string&, int, std::string& reason) override {
    reason = lock_lost;
    return lock_lost.empty();
  }
  void release_lock(int handle) override {
    if (handle >= 0) events.push_back("unlock");
  }
};

}  // namespace quorvin
