#include "tests/fake_platform.h"

#include <stdlib.h>

#include <ctime>

#include "run/run.h"

namespace quorvin {

std::tm wall_clock(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return fields;
}

void FakePlatform::set_local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields = wall_clock(year, month, day, hour, minute, second);
  now_ms = static_cast<std::int64_t>(std::mktime(&fields)) * 1000;
}

ScopedZone::ScopedZone(const char* zone) {
  const char* old = ::getenv("TZ");
  had_old_ = old != nullptr;
  if (had_old_) old_ = old;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedZone::~ScopedZone() {
  if (had_old_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

int run_with(Platform& os, const std::vector<std::string>& args) {
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return run_quorvin(os, pointers);
}

}  // namespace quorvin
