// The reader of compiled zone files (TZif, versions 1 to 4, fat and slim).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// What a compiled zone file says about local time.
struct ZoneFile {
  struct Type {
    std::int32_t utc_offset;  // seconds east of UTC
    bool daylight;
    // How the rules behind the file gave the changes to this type: on the standard-time
    // clock, on UTC; else on the clock in force before them.
    bool standard_time = false, universal_time = false;
  };
  struct Transition {
    std::int64_t at;  // from this second on, `type` holds
    std::uint8_t type;
  };
  struct Leap {
    std::int64_t at;          // from this second on, `correction` seconds have been inserted
    std::int32_t correction;  // (removed when negative) since the clock began
  };
  std::vector<Type> types;  // at least one
  std::vector<Transition> transitions;
  std::vector<Leap> leaps;
  std::string rule;  // the rule string for times from the last transition on; may be empty
};

// Reads a compiled zone file: the 64-bit data of version 2 and later, with its rule
// string, or the 32-bit data of version 1. False for a malformed file, and for one no
// calendar could mean: times out of order, an offset beyond 26 hours either way, leap
// seconds that are not one at a time, a time too far out to add an offset to.
bool parse_zone_file(std::string_view data, ZoneFile& zone);

// The zone glibc makes of a rule string without dates (standard and daylight-saving
// offsets `standard` and `daylight`) and its rules file: the file's changes, each moved by
// the difference of the standard offsets (glibc's reckoning, after its first conversion,
// which leaves a change out of daylight saving where it is), to the one offset or the
// other; the file's own rule string after them. False for a file of fewer than two types.
bool take_offsets(ZoneFile& file, std::int32_t standard, std::int32_t daylight);

}  // namespace quorvin
