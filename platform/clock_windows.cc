#include <memory>
#include <optional>

#include "calendar/rules.h"
#include "platform/common_windows.h"
#include "platform/host_windows.h"

namespace quorvin {
namespace {

// Years after this one repeat its rules: Windows' own table of changing rules ends well
// before it, and from its last entry on every year is the same.
constexpr int kLastDistinctYear = 2100;

}  // namespace

std::time_t WindowsClock::now() {
  FILETIME file_time;
  ::GetSystemTimeAsFileTime(&file_time);
  return unix_time_of(file_time);
}

// TZ when it holds a POSIX rule string, else Windows' own zone, year by year.
ZoneDescription WindowsClock::local_zone() {
  ZoneDescription zone;
  bool found = false;
  const std::wstring text = environment(L"TZ", found);
  YearRules rules;
  if (found && parse_posix_rule(utf8_of(text), rules)) {
    zone.name = utf8_of(text);
    return zone;
  }
  // The zone is looked up once: asked for without it, each year's rules would look it up
  // again, which costs more than the rest of a long catch-up.
  struct LocalZone {
    bool looked = false;
    std::optional<DYNAMIC_TIME_ZONE_INFORMATION> found;
  };
  zone.windows = [local = std::make_shared<LocalZone>()](int year, WindowsZoneYear& rules_of_year) {
    if (!local->looked) {
      local->looked = true;
      DYNAMIC_TIME_ZONE_INFORMATION found;
      if (::GetDynamicTimeZoneInformation(&found) != TIME_ZONE_ID_INVALID) local->found = found;
    }
    DYNAMIC_TIME_ZONE_INFORMATION* dynamic = local->found ? &*local->found : nullptr;
    TIME_ZONE_INFORMATION info;
    if (!::GetTimeZoneInformationForYear(static_cast<USHORT>(year), dynamic, &info) &&
        ::GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) {
      return false;
    }
    auto copy = [](const SYSTEMTIME& from, WindowsSystemTime& to) {
      to = {from.wYear, from.wMonth,  from.wDayOfWeek, from.wDay,
            from.wHour, from.wMinute, from.wSecond,    from.wMilliseconds};
    };
    rules_of_year.bias = info.Bias;
    rules_of_year.standard_bias = info.StandardBias;
    rules_of_year.daylight_bias = info.DaylightBias;
    copy(info.StandardDate, rules_of_year.standard_date);
    copy(info.DaylightDate, rules_of_year.daylight_date);
    return true;
  };
  zone.last_distinct_year = kLastDistinctYear;
  return zone;
}

std::int64_t WindowsClock::steady_ms() { return static_cast<std::int64_t>(::GetTickCount64()); }

void WindowsClock::sleep_ms(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

}  // namespace quorvin
