// What the POSIX seams share: the system's words for an error, the directory of a path,
// the one way every byte is written, and the standard streams made safe to write beside.
// Internal to platform/.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace quorvin {

std::string reason_of(int error);

// The directory of `path`: "." for a bare name, "/" for one at the root.
std::string directory_of(const std::string& path);

// The monotonic clock, in microseconds: the steady clock of the run and of its time bounds.
std::int64_t steady_us();

// Every write goes through this function; tests give one that writes less than asked.
using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);
void set_write_function(WriteFunction write);

// Writes all of `data`, retrying short and interrupted writes; false with errno set.
bool write_fd(int fd, std::string_view data);

// A closed standard stream would make the next file opened take its number, and the run's
// messages, or its action's, would land in that file: such a stream is opened on
// /dev/null, once, before the first descriptor that is written to or that stays open while
// the run writes (the new record, the lock, the prompt's terminal, the action, a
// connection). A file only read and closed again before anything is written needs none.
void open_closed_standard_streams();

// Files::read_file_and_time, for the seams that read a file of the system (the zone).
ReadResult read_regular_file(const std::string& path, std::size_t limit, std::string& content,
                             std::string& reason, std::optional<std::time_t>& written);

}  // namespace quorvin
