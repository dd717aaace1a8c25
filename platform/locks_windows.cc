#include "platform/common_windows.h"
#include "platform/host_windows.h"

namespace quorvin {
namespace {

// What a call that fills a buffer of wide characters gives: the whole text, or empty when
// it fails. `fill` takes the buffer and its size and gives the length it needs or wrote.
template <typename Fill>
std::wstring filled(Fill fill) {
  std::wstring text(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
    if (length == 0) return std::wstring();
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.resize(length);
  }
  return std::wstring();
}

// The one name of the file that `name` opens, whatever the spelling: the full path with
// one kind of separator and without the dots and blanks Windows drops from its end, and
// the long names of the folders and the file that exist. Every spelling of one control
// file so gets one lock.
std::wstring canonical_name(const std::wstring& name) {
  const std::wstring full = filled([&](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(name.c_str(), size, buffer, nullptr);
  });
  if (full.empty()) return name;
  const auto long_name = [](const std::wstring& path) {
    return filled([&](wchar_t* buffer, DWORD size) {
      return ::GetLongPathNameW(path.c_str(), buffer, size);
    });
  };
  if (std::wstring whole = long_name(full); !whole.empty()) return whole;
  // A file not made yet: the long name of its folder, and its own name as it is.
  const size_t slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos) return full;
  const std::wstring folder = long_name(full.substr(0, slash + 1));
  return folder.empty() ? full
                        : folder + (folder.back() == L'\\' ? L"" : L"\\") + full.substr(slash + 1);
}

// Opens the lock file `name`, made when missing: kLocked with the handle in `file`, kBusy
// while another run is just opening it, or kFailed with the reason.
LockResult open_lock_file(const std::wstring& name, HANDLE& file, std::string& reason) {
  // Without delete sharing, nobody can take the file from under a run that has it open.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                       kFlags, nullptr);
  // A lock file of another user's that may be read serves as well.
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    file =
        ::CreateFileW(name.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr);
  }
  if (file != INVALID_HANDLE_VALUE) return LockResult::kLocked;
  const DWORD error = ::GetLastError();
  // Another run that is just opening it keeps it from being opened for a moment.
  if (error == ERROR_SHARING_VIOLATION) return LockResult::kBusy;
  reason = reason_of(error);
  return LockResult::kFailed;
}

// Whether the open lock file is one a lock may be held on: a regular file of one name.
bool usable_lock_file(HANDLE file, std::string& reason) {
  BY_HANDLE_FILE_INFORMATION opened;
  const bool regular = is_regular(file);
  if (regular && ::GetFileInformationByHandle(file, &opened) && opened.nNumberOfLinks <= 1) {
    return true;
  }
  reason = !regular ? "not a regular file" : "the lock file has more than one name (a hard link)";
  return false;
}

// Locks the open lock file without waiting: kBusy while another run holds it.
LockResult lock_open_file(HANDLE file, std::string& reason) {
  OVERLAPPED at = {};
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return LockResult::kLocked;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockResult::kBusy;
  reason = reason_of(error);
  return LockResult::kFailed;
}

// Whether the locked `file` is the one at `name` now: else it is no lock at all.
bool still_at_name(HANDLE file, const std::wstring& name) {
  BY_HANDLE_FILE_INFORMATION mine, named;
  const HANDLE again = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const bool same = again != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &mine) &&
                    ::GetFileInformationByHandle(again, &named) &&
                    mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                    mine.nFileIndexHigh == named.nFileIndexHigh &&
                    mine.nFileIndexLow == named.nFileIndexLow;
  if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);  // only looked at
  return same;
}

}  // namespace

// A lock file beside the control file, `<name>.lock`, held open without delete sharing:
// nobody can remove or rename it while a run holds it.
LockResult WindowsLocks::try_lock(const std::string& path, int& handle, std::string& where,
                                  std::string& reason) {
  constexpr int kAttempts = 16;
  const std::wstring name = canonical_name(utf16_of(path)) + L".lock";
  where = utf8_of(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    HANDLE file = INVALID_HANDLE_VALUE;
    const LockResult opened = open_lock_file(name, file, reason);
    if (opened != LockResult::kLocked) return opened;
    if (!usable_lock_file(file, reason)) {
      ::CloseHandle(file);  // not locked: nothing is held through it
      return LockResult::kFailed;
    }
    const LockResult locked = lock_open_file(file, reason);
    if (locked == LockResult::kLocked && still_at_name(file, name)) {
      handles_.push_back(file);
      handle = static_cast<int>(handles_.size() - 1);
      return LockResult::kLocked;
    }
    ::CloseHandle(file);  // closing gives up whatever lock it had
    if (locked != LockResult::kLocked) return locked;
  }
  reason = "the lock file keeps changing";
  return LockResult::kFailed;
}

// The lock file is held open without delete sharing: nobody can remove or rename it.
bool WindowsLocks::lock_still_held(const std::string&, int handle, std::string& reason) {
  if (handle >= 0 && static_cast<size_t>(handle) < handles_.size() &&
      handles_[handle] != INVALID_HANDLE_VALUE) {
    return true;
  }
  reason = reason_of(ERROR_INVALID_HANDLE);
  return false;
}

void WindowsLocks::release_lock(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return;
  // Closing the file ends its lock, whatever CloseHandle says.
  ::CloseHandle(handles_[handle]);
  handles_[handle] = INVALID_HANDLE_VALUE;
}

}  // namespace quorvin
