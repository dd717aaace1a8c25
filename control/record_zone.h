// The zone line of a record that many machines share: "zone RULE", the last line, after
// the "#" line and its result line. RULE is a POSIX TZ rule string; every machine reads the
// "#" time and steps the schedule in that zone, whatever its own, so that one fleet keeps
// one schedule. A reader of the three lines never looks past the "#" line.
#pragma once

#include <string>
#include <string_view>

namespace quorvin {

enum class RecordZone {
  kNone,  // the record names no zone: one made before records named theirs
  kRead,
  kBad,  // a zone line whose rule no calendar reads
};

// The zone `record` names, in `rule` when kRead (or kBad: the line's text).
RecordZone read_record_zone(std::string_view record, std::string& rule);

// The line for `rule`, with its line end; empty for an empty rule.
std::string record_zone_line(const std::string& rule);

}  // namespace quorvin
