#include "calendar/zone_file.h"

#include <cstring>

namespace quorvin {
namespace {

constexpr std::size_t kHeader = 44;
constexpr std::int32_t kWidestOffset = 26 * 3600;
// Far beyond any instant the calendar converts, and far enough from the ends of 64 bits
// that adding offsets and corrections cannot overflow. zic itself writes -2^59.
constexpr std::int64_t kFarthest = std::int64_t{1} << 60;
// More than any real file holds: a count past it means a damaged header.
constexpr std::int64_t kMostEntries = 1 << 20;

class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}

  bool has(std::size_t at, std::size_t count) const {
    return at <= data_.size() && count <= data_.size() - at;
  }
  std::int64_t number(std::size_t at, int width) const {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
      value = (value << 8) | static_cast<unsigned char>(data_[at + i]);
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return static_cast<std::int64_t>(value);
  }
  unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(data_[at]); }
  std::string_view text(std::size_t at, std::size_t count) const { return data_.substr(at, count); }

 private:
  std::string_view data_;
};

struct Header {
  int version = 0;  // 1 to 4
  std::int64_t utc_flags = 0, standard_flags = 0, leaps = 0, times = 0, types = 0, chars = 0;

  // The size of the data block that follows the header, with times `width` bytes wide.
  std::size_t block_size(int width) const {
    return static_cast<std::size_t>(times * (width + 1) + types * 6 + chars + leaps * (width + 4) +
                                    standard_flags + utc_flags);
  }
};

bool read_header(const Bytes& bytes, std::size_t at, Header& header) {
  if (!bytes.has(at, kHeader) || bytes.text(at, 4) != "TZif") return false;
  const unsigned char version = bytes.byte(at + 4);
  if (version == 0) {
    header.version = 1;
  } else if (version >= '2' && version <= '9') {
    header.version = version - '0';
  } else {
    return false;
  }
  std::int64_t* const counts[] = {&header.utc_flags, &header.standard_flags, &header.leaps,
                                  &header.times,     &header.types,          &header.chars};
  for (std::size_t i = 0; i < 6; ++i) {
    *counts[i] = bytes.number(at + 20 + 4 * i, 4);
    if (*counts[i] < 0 || *counts[i] > kMostEntries) return false;
  }
  // Flags are one per type or none; there is always a type and a name for it.
  if (header.types == 0 || header.chars == 0) return false;
  if ((header.utc_flags != 0 && header.utc_flags != header.types) ||
      (header.standard_flags != 0 && header.standard_flags != header.types)) {
    return false;
  }
  return true;
}

// Where each part of a data block begins, for a block at `at` with times `width` bytes
// wide.
struct Layout {
  Layout(const Header& header, std::size_t at, int width)
      : times(at),
        type_of(times + header.times * width),
        types(type_of + header.times),
        leaps(types + header.types * 6 + header.chars),
        standard_flags(leaps + header.leaps * (width + 4)),
        utc_flags(standard_flags + header.standard_flags) {}
  std::size_t times, type_of, types, leaps, standard_flags, utc_flags;
};

bool read_types(const Bytes& bytes, const Layout& layout, const Header& header, ZoneFile& zone) {
  zone.types.clear();
  for (std::int64_t i = 0; i < header.types; ++i) {
    const std::size_t entry = layout.types + i * 6;
    const std::int64_t offset = bytes.number(entry, 4);
    const unsigned char daylight = bytes.byte(entry + 4);
    const unsigned char name = bytes.byte(entry + 5);
    if (offset < -kWidestOffset || offset > kWidestOffset || daylight > 1 || name >= header.chars) {
      return false;
    }
    zone.types.push_back({static_cast<std::int32_t>(offset), daylight == 1,
                          header.standard_flags != 0 && bytes.byte(layout.standard_flags + i) != 0,
                          header.utc_flags != 0 && bytes.byte(layout.utc_flags + i) != 0});
  }
  return true;
}

// The transitions, in increasing time, each of a type the file has.
bool read_transitions(const Bytes& bytes, const Layout& layout, const Header& header, int width,
                      ZoneFile& zone) {
  zone.transitions.clear();
  for (std::int64_t i = 0; i < header.times; ++i) {
    const std::int64_t when = bytes.number(layout.times + i * width, width);
    const unsigned char type = bytes.byte(layout.type_of + i);
    if (when < -kFarthest || when > kFarthest || type >= header.types) return false;
    if (i > 0 && when <= zone.transitions.back().at) return false;
    zone.transitions.push_back({when, type});
  }
  return true;
}

bool read_leaps(const Bytes& bytes, const Layout& layout, const Header& header, int width,
                ZoneFile& zone) {
  zone.leaps.clear();
  std::int64_t previous = 0;
  for (std::int64_t i = 0; i < header.leaps; ++i) {
    const std::size_t entry = layout.leaps + i * (width + 4);
    const std::int64_t when = bytes.number(entry, width);
    const std::int64_t correction = bytes.number(entry + width, 4);
    if (when < -kFarthest || when > kFarthest) return false;
    if (i > 0 && when <= zone.leaps.back().at) return false;
    // One second at a time; a file may begin its list with any total (a truncated
    // history), and its last entry may repeat the total (the list's expiry).
    const std::int64_t change = correction - previous;
    const bool first_of_truncated = i == 0 && header.version >= 4;
    const bool expiry = i > 0 && i == header.leaps - 1 && change == 0;
    if (!first_of_truncated && !expiry && change != 1 && change != -1) return false;
    if (correction < -kWidestOffset || correction > kWidestOffset) return false;
    zone.leaps.push_back({when, static_cast<std::int32_t>(correction)});
    previous = correction;
  }
  return true;
}

bool read_block(const Bytes& bytes, std::size_t at, const Header& header, int width,
                ZoneFile& zone) {
  if (!bytes.has(at, header.block_size(width))) return false;
  const Layout layout(header, at, width);
  return read_types(bytes, layout, header, zone) &&
         read_transitions(bytes, layout, header, width, zone) &&
         read_leaps(bytes, layout, header, width, zone);
}

}  // namespace

bool parse_zone_file(std::string_view data, ZoneFile& zone) {
  const Bytes bytes(data);
  Header header;
  if (!read_header(bytes, 0, header)) return false;
  zone = ZoneFile();
  if (header.version == 1) return read_block(bytes, kHeader, header, 4, zone);

  // Version 2 and later: the 32-bit block is for older readers; the 64-bit one follows.
  const std::size_t second = kHeader + header.block_size(4);
  Header wide;
  if (!read_header(bytes, second, wide) || wide.version != header.version) return false;
  const std::size_t block = second + kHeader;
  if (!read_block(bytes, block, wide, 8, zone)) return false;

  const std::size_t footer = block + wide.block_size(8);
  if (!bytes.has(footer, 1) || bytes.byte(footer) != '\n') return false;
  const std::string_view rest = data.substr(footer + 1);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return false;
  zone.rule.assign(rest.substr(0, end));
  return true;
}

bool take_offsets(ZoneFile& file, std::int32_t standard, std::int32_t daylight) {
  if (file.types.size() < 2) return false;
  // The file's standard offset is that of its last change to standard time.
  std::int32_t file_standard = 0;
  for (auto it = file.transitions.rbegin(); it != file.transitions.rend(); ++it) {
    if (!file.types[it->type].daylight) {
      file_standard = file.types[it->type].utc_offset;
      break;
    }
  }
  bool in_daylight = false;
  for (ZoneFile::Transition& transition : file.transitions) {
    const ZoneFile::Type& type = file.types[transition.type];
    if (!type.universal_time && !(in_daylight && !type.standard_time)) {
      transition.at += standard - file_standard;
    }
    in_daylight = type.daylight;
    transition.type = type.daylight ? 1 : 0;
  }
  for (std::size_t i = 1; i < file.transitions.size(); ++i) {
    if (file.transitions[i].at <= file.transitions[i - 1].at) return false;
  }
  file.types = {{standard, false}, {daylight, true}};
  return true;
}

}  // namespace quorvin
