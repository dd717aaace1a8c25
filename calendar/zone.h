// A time zone: the local time of an instant and the instant of a wall-clock reading, from
// a compiled zone file, a POSIX rule string or Windows' per-year rules.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "calendar/rules.h"
#include "calendar/zone_file.h"

namespace quorvin {

// What a platform tells of its local zone; the calendar does the rest.
struct ZoneDescription {
  std::string name;                 // the zone's name or rule string, as the user set it
  std::optional<std::string> file;  // the compiled zone file that names, when one was read
  WindowsSource windows;            // Windows' own rules, when the zone is Windows' own
  int last_distinct_year = 0;       // with them: the years after it have its rules
  // The rules file a rule string without dates takes them from ("posixrules"), when the
  // name is such a string and one was read.
  std::optional<std::string> default_rules = std::nullopt;
};

// The zone a description names as one rule string, as it holds in `year` and after: a zone
// file's own rule for the times after its table, a rule string as it is, UTC for a name
// that is neither, Windows' rules of that year. Empty for a zone file without one.
std::string zone_rule(const ZoneDescription& description, std::int64_t year);

// Which instant a reading the clock shows twice means.
struct Pick {
  enum Kind : std::uint8_t {
    kLater,       // the later one
    kOffset,      // the one with UTC offset `value`, else the later one
    kFirstAfter,  // the first after instant `value`, else the later one
  };
  Kind kind = kLater;
  std::int64_t value = 0;
};

// A stretch of time with one offset: from `start` to the next period's start.
struct Period {
  std::int64_t start;
  std::int32_t utc_offset;   // seconds east of UTC, as the zone names it
  std::int32_t wall_offset;  // local time less the instant: the offset less leap seconds
  bool daylight;
  bool leap_second;  // the first second of the period shows second 60 of the minute before
};

class Zone {
 public:
  // The zone a description names: its file when that can be read as one, else its name
  // as a rule string (one without dates on the changes of its rules file, where that can
  // be read), else UTC.
  explicit Zone(const ZoneDescription& description);
  // The zone of a rule string, or UTC.
  static Zone from_rule(const std::string& rule);

  // The local time of `t`; false when its year does not fit the fields.
  bool local_time(std::int64_t t, std::tm& out);

  // The instant of a wall-clock reading. Normalises out-of-range fields (minute 75, day
  // 32, month 13, negative ones) as the C library's mktime does, and writes back the
  // reading of the result. A reading the clock skips moves by the skip as the library's
  // first conversion in a process moves it: to the side in daylight-saving time where
  // only one is (2:30 becomes 3:30 in spring, 1:30 where winter is the daylight-saving
  // time), else as its probing from the reading taken as UTC ends; one it shows twice as
  // `pick` says. -1 for a local year before 1970 at an instant before 1970, and for a
  // local year past 9999.
  std::int64_t instant_of(std::tm& fields, Pick pick = {});

  // The UTC offset of `t` when the clock shows its reading twice, else nothing.
  std::optional<std::int32_t> repeated_offset(std::int64_t t);

  // The period `t` lies in, and the first instant after it (INT64_MAX for none).
  const Period& period_at(std::int64_t t, std::int64_t& end);

 private:
  Zone() = default;
  void load_file(const ZoneFile& file);
  void load_rules(RuleYears rules);
  // Follows the rules alone from the start of `year`.
  void restart_rules(std::int64_t year);
  // Appends a change of offset (a repeat of the current one is dropped).
  void add_type(std::int64_t at, std::int32_t utc_offset, bool daylight);
  // Applies the leap seconds up to `before`.
  void add_leaps_before(std::int64_t before);
  // From the table's last transition at `last` on, the offsets that `rules` tell.
  void follow_rules_after(std::int64_t last, const YearRules& rules);
  void push(std::int64_t at, bool leap_second);
  // Makes the periods reach past `t`, from the rules.
  void cover(std::int64_t t);
  std::size_t index_at(std::int64_t t);
  // The instant of a skipped wall-clock second `wall`, found as the C library's mktime
  // probes for it from no history; false where its probing gives up.
  bool skipped_instant(std::int64_t wall, std::int64_t& t);
  // Of the `count` instants `found` that read one wall time, the one `pick` asks for: the
  // first of its offset, or the first after its instant once `added` is added; else the
  // last.
  std::int64_t picked(const std::int64_t found[], int count, Pick pick, std::int64_t added);
  // The instants at which the clock shows wall-clock second `wall`, in order. With
  // `second_60`, an inserted second that shows `wall` as second 60 counts, as the second
  // before it.
  int readings(std::int64_t wall, std::int64_t found[4], bool second_60 = false);

  std::vector<Period> periods_;
  std::vector<ZoneFile::Leap> leaps_;
  std::size_t leaps_done_ = 0;
  std::int32_t type_offset_ = 0, correction_ = 0;
  bool type_daylight_ = false;
  std::optional<RuleYears> rules_;  // for the times from covered_until_ on
  std::int64_t covered_until_ = INT64_MAX;
  std::int64_t covered_from_ = INT64_MIN;  // with rules alone: the first time they cover
  bool rules_only_ = false;
  std::int64_t next_year_ = 0;  // the year the rules cover next
};

}  // namespace quorvin
