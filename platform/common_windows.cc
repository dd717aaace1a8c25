/*
 * Wraps Windows calls for error texts, environment values, paths, file times and system libraries.
 * Text crosses between UTF-16 and UTF-8 in utf8_of and utf16_of, which ask for the size first and
 * convert second. Failures come back as plain values: an empty string, false or a null handle.
 */
#include "platform/common_windows.h"

#include "platform/system_library_windows.h"

namespace quorvin {
namespace {

// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

}  // namespace

std::string reason_of(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, hence LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length > 0 ? utf8_of(std::wstring_view(text, length)) : std::string();
  if (text != nullptr) ::LocalFree(text);  // the text is copied: a failed free loses nothing
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' ')) {
    reason.pop_back();
  }
  return reason.empty() ? "error " + std::to_string(error) : reason;
}

std::wstring environment(const wchar_t* name, bool& found) {
  found = false;
  // This size counts the terminator, the later `length` does not. A value that grew between the
  // calls gives length >= size and counts as not found, and so does an empty value, whose length
  // is 0.
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::wstring();
  value.resize(length);
  found = true;
  return value;
}

bool is_absolute(const std::wstring& path) {
  // "C:name" is not absolute: without the separator it depends on the drive's current directory.
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
  return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
}

std::time_t unix_time_of(const FILETIME& time) {
  const std::int64_t ticks =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // For example, 116444736010000000 ticks leave 10000000 after the subtraction, which is 1 second.
  return static_cast<std::time_t>((ticks - kUnixEpochInFileTime) / 10000000);
}

bool is_regular(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool is_absent(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  // The input length is passed explicitly, so `size` counts no terminator and the string has no
  // stray null at its end.
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::wstring utf16_of(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

HMODULE system_library(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  // A buffer that is too small makes the call return the size needed, so a length of MAX_PATH or
  // more means `system` holds no usable path.
  if (length == 0 || length >= MAX_PATH) return nullptr;
  // The full path keeps LoadLibraryW from searching other directories for the name.
  return ::LoadLibraryW((std::wstring(system, length) + L"\\" + name).c_str());
}

}  // namespace quorvin
