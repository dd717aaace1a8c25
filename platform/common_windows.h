// What the Windows seams share: the system's words for an error, the environment in
// UTF-16, and the looks at paths, handles and file times that several of them take.
// Internal to platform/.
#pragma once

#include <windows.h>

#include <ctime>
#include <string>

#include "platform/text_windows.h"

namespace quorvin {

std::string reason_of(DWORD error);

// The value of the environment variable `name`; `found` false when it is not set.
std::wstring environment(const wchar_t* name, bool& found);

// Whether `path` is absolute: a drive and a separator, or a UNC path.
bool is_absolute(const std::wstring& path);

// A file time (100 ns ticks since 1601) in seconds since 1970.
std::time_t unix_time_of(const FILETIME& time);

// Whether a handle refers to a file on disk that is neither a directory nor a reparse
// point (a symbolic link or a junction).
bool is_regular(HANDLE file);

// Whether the error says that nothing is at the name.
bool is_absent(DWORD error);

}  // namespace quorvin
