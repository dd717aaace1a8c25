/*
 * Reads and writes the zone line of a record. The reader goes to the first line that begins with
 * "#", then tries the later lines in turn; the first with the zone word decides, even when its
 * rule is bad.
 */
#include "control/record_zone.h"

#include "calendar/rules.h"

namespace quorvin {
namespace {

constexpr std::string_view kZoneWord = "zone ";
constexpr std::size_t kLongestRule = 255;

}  // namespace

RecordZone read_record_zone(std::string_view record, std::string& rule) {
  const std::size_t time = record.starts_with('#') ? 0 : record.find("\n#");
  if (time == std::string_view::npos) return RecordZone::kNone;
  std::size_t at = record.find('\n', time + 1);
  while (at != std::string_view::npos && at + 1 < record.size()) {
    const std::size_t end = record.find('\n', at + 1);
    std::string_view line = record.substr(at + 1, end == record.npos ? record.npos : end - at - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kZoneWord)) {
      line.remove_prefix(kZoneWord.size());
      // The copy stops at 256 characters however long the line is, while the check below measures
      // the whole line, so 255 characters can pass and 256 cannot.
      rule.assign(line.substr(0, kLongestRule + 1));
      YearRules rules;
      return line.size() <= kLongestRule && parse_posix_rule(line, rules) ? RecordZone::kRead
                                                                          : RecordZone::kBad;
    }
    at = end;
  }
  return RecordZone::kNone;
}

std::string record_zone_line(const std::string& rule) {
  return rule.empty() ? std::string() : std::string(kZoneWord) + rule + "\n";
}

}  // namespace quorvin
