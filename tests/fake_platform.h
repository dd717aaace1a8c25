// The fakes of all the system's seams on one clock and one record of events, for the
// tests that drive a whole run; a test of one seam builds only the fakes it needs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/system.h"
#include "tests/fake_clock.h"
#include "tests/fake_console.h"
#include "tests/fake_environment.h"
#include "tests/fake_files.h"
#include "tests/fake_http_door.h"
#include "tests/fake_locks.h"
#include "tests/fake_processes.h"
#include "tests/seam_bundle.h"

namespace quorvin {

class FakePlatform : public SeamBundle<FakeConsole, FakeFiles, FakeLocks, FakeProcesses, FakeClock,
                                       FakeEnvironment, FakeHttpDoor> {};

// The three lines of a record, through its "#" line: what every reader of the record takes.
inline std::string control_lines(const std::string& record) {
  const std::size_t time = record.find("\n#");
  if (time == std::string::npos) return record;
  const std::size_t end = record.find('\n', time + 1);
  return end == std::string::npos ? record : record.substr(0, end + 1);
}

// The fields of a wall-clock reading (month 1 to 12), not yet converted.
std::tm wall_clock(int year, int month, int day, int hour, int minute, int second = 0);

// Whether the system's compiled zone files (Africa/Casablanca, ...) are there to name.
bool zone_files_available();

// Sets TZ for the process for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::string old_;
  bool had_old_;
};

// Runs quorvin with `args` on `os`.
int run_with(const System& os, const std::vector<std::string>& args);

}  // namespace quorvin
