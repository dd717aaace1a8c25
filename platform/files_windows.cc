#include "platform/common_windows.h"
#include "platform/host_windows.h"
#include "platform/system_library_windows.h"

// clang-format off
#include <aclapi.h>
// clang-format on

#include <optional>

namespace quorvin {
namespace {

// The access-list calls of advapi32, loaded by the first run that replaces a file; null
// when any of them is missing.
struct AccessListCalls {
  decltype(::GetSecurityInfo)* get_info;
  decltype(::SetSecurityInfo)* set_info;
  decltype(::GetSecurityDescriptorLength)* length;
  decltype(::GetSecurityDescriptorDacl)* list;
  decltype(::GetSecurityDescriptorControl)* control;
};

const AccessListCalls* access_list_calls() {
  static const AccessListCalls calls = [] {
    const HMODULE library = system_library(L"advapi32.dll");
    AccessListCalls found;
    find_function(library, "GetSecurityInfo", found.get_info);
    find_function(library, "SetSecurityInfo", found.set_info);
    find_function(library, "GetSecurityDescriptorLength", found.length);
    find_function(library, "GetSecurityDescriptorDacl", found.list);
    find_function(library, "GetSecurityDescriptorControl", found.control);
    return found;
  }();
  const bool complete = calls.get_info != nullptr && calls.set_info != nullptr &&
                        calls.length != nullptr && calls.list != nullptr &&
                        calls.control != nullptr;
  return complete ? &calls : nullptr;
}

// What a new control file takes over from the one it replaces, besides its access list.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The file's access list (its DACL) as a self-relative security descriptor, or "" where
// the file system keeps none.
std::string access_list_of(HANDLE file) {
  const AccessListCalls* calls = access_list_calls();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL list = nullptr;
  if (calls == nullptr || calls->get_info(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::string();
  }
  std::string bytes;
  if (list != nullptr) {
    bytes.assign(static_cast<const char*>(descriptor), calls->length(descriptor));
  }
  ::LocalFree(descriptor);  // the bytes are copied: a failed free loses nothing
  return bytes;
}

// Gives the file the access list of `security` (from access_list_of), or the system's
// error. Entries that the old file inherited from its folder are inherited anew, unless
// the old file was cut off from inheriting.
DWORD take_access_list(HANDLE file, std::string security) {
  const AccessListCalls* calls = access_list_calls();
  const PSECURITY_DESCRIPTOR descriptor = security.data();
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (calls == nullptr) return ERROR_PROC_NOT_FOUND;
  if (!calls->list(descriptor, &present, &list, &defaulted) || !present ||
      !calls->control(descriptor, &control, &revision)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return calls->set_info(file, SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
}

}  // namespace

ReadResult WindowsFiles::list_directory(const std::string& path, std::vector<std::string>& names,
                                        std::string& reason) {
  names.clear();
  std::wstring pattern = utf16_of(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (is_absent(error) || error == ERROR_DIRECTORY) return ReadResult::kAbsent;
    reason = reason_of(error);
    return ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(utf8_of(name));
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  if (error != ERROR_NO_MORE_FILES) {
    reason = reason_of(error);
    result = ReadResult::kFailed;
  }
  ::FindClose(search);  // the names are all read: a failed close loses none
  return result;
}

bool WindowsFiles::directory_present(const std::string& path, std::string& directory,
                                     std::string& reason) {
  const std::wstring name = utf16_of(path);
  const size_t slash = name.find_last_of(L"\\/:");
  if (slash == std::wstring::npos) return true;  // the working directory
  // With its separator, so that "C:\" and "C:" name a drive's folder.
  const DWORD attributes = ::GetFileAttributesW(name.substr(0, slash + 1).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return true;
  }
  directory = utf8_of(name.substr(0, slash == 0 || name[slash] == L':' ? slash + 1 : slash));
  reason = reason_of(attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY);
  return false;
}

ReadResult WindowsFiles::read_file_and_time(const std::string& path, std::size_t limit,
                                            std::string& content, std::string& reason,
                                            std::optional<std::time_t>& written) {
  content.clear();
  // A directory is opened too, to be named for what it is rather than refused.
  const HANDLE file = ::CreateFileW(
      utf16_of(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (is_absent(error)) return ReadResult::kAbsent;
    reason = reason_of(error);
    return ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  FILETIME last_write;
  if (!is_regular(file)) {
    reason = "not a regular file";
    result = ReadResult::kFailed;
  } else if (::GetFileTime(file, nullptr, nullptr, &last_write)) {
    written = unix_time_of(last_write);
  }
  char buffer[8192];
  while (result == ReadResult::kRead) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      reason = reason_of(::GetLastError());
      result = ReadResult::kFailed;
    } else if (got == 0) {
      break;
    } else if (content.size() + got > limit) {
      reason = "file too large";
      result = ReadResult::kFailed;
    } else {
      content.append(buffer, got);
    }
  }
  ::CloseHandle(file);  // only read: the content is what was read
  if (result != ReadResult::kRead) content.clear();
  return result;
}

Replacement WindowsFiles::plan_replacement(const std::string& path) {
  Replacement plan;
  const std::wstring name = utf16_of(path);
  auto open = [&](DWORD access) {
    return ::CreateFileW(
        name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  // A file whose access list the user may not read is replaced as before, with none kept.
  HANDLE file = open(FILE_READ_ATTRIBUTES | READ_CONTROL);
  if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    file = open(FILE_READ_ATTRIBUTES);
  }
  // Nothing there (or nothing that can be looked at, which fails when it is made).
  if (file == INVALID_HANDLE_VALUE) return plan;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
          FILE_ATTRIBUTE_DIRECTORY) {
    plan.allowed = false;
    plan.reason = "not a regular file";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // A link is replaced; a directory is not, nor a file marked read-only. A file that is
    // replaced keeps who may use it and how it shows.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      plan.allowed = false;
      plan.reason = "not a regular file";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      plan.allowed = false;
      plan.reason = "marked read-only";
    }
    plan.attributes = info.dwFileAttributes & kKeptAttributes;
    plan.security = access_list_of(file);
  }
  ::CloseHandle(file);  // only looked at
  return plan;
}

int WindowsFiles::create_new(const std::string& path, const Replacement& like,
                             std::string& reason) {
  const std::wstring name = utf16_of(path);
  // Only the holder of the lock comes here, so whatever is at the name is a killed run's.
  // Whatever stays in the way makes the creation below fail, with its reason.
  ::DeleteFileW(name.c_str());
  const DWORD attributes = like.attributes != 0 ? like.attributes : FILE_ATTRIBUTE_NORMAL;
  const HANDLE file =
      ::CreateFileW(name.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // What is still there could not be removed: a directory, named for what it is.
    const DWORD there = ::GetFileAttributesW(name.c_str());
    const bool directory = there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_DIRECTORY);
    reason = directory ? "not a regular file" : reason_of(error);
    return -1;
  }
  // A file that cannot keep the old one's access list is not made: it might be open to
  // more users than the old one was.
  if (!like.security.empty()) {
    const DWORD error = take_access_list(file, like.security);
    if (error != ERROR_SUCCESS) {
      reason = "the old file's access list cannot be kept: " + reason_of(error);
      // Both undo what was just made; a leftover is removed by the next run's create_new.
      ::CloseHandle(file);
      ::DeleteFileW(name.c_str());
      return -1;
    }
  }
  handles_.push_back(file);
  return static_cast<int>(handles_.size() - 1);
}

bool WindowsFiles::write_all(int handle, std::string_view data, std::string& reason) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) {
    reason = reason_of(ERROR_INVALID_HANDLE);
    return false;
  }
  // The control file has CR LF line ends, as MS-DOS wrote it.
  std::string lines;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) lines += '\r';
    lines += data[i];
  }
  DWORD written = 0;
  for (size_t at = 0; at < lines.size(); at += written) {
    if (!::WriteFile(handles_[handle], lines.data() + at, static_cast<DWORD>(lines.size() - at),
                     &written, nullptr)) {
      reason = reason_of(::GetLastError());
      return false;
    }
    if (written == 0) {
      reason = reason_of(ERROR_DISK_FULL);
      return false;
    }
  }
  return true;
}

bool WindowsFiles::sync_file(int handle, std::string& reason) {
  if (handle >= 0 && static_cast<size_t>(handle) < handles_.size() &&
      ::FlushFileBuffers(handles_[handle])) {
    return true;
  }
  reason = reason_of(::GetLastError());
  return false;
}

bool WindowsFiles::close_file(int handle, std::string& reason) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) {
    reason = reason_of(ERROR_INVALID_HANDLE);
    return false;
  }
  const bool closed = ::CloseHandle(handles_[handle]);
  if (!closed) reason = reason_of(::GetLastError());
  handles_[handle] = INVALID_HANDLE_VALUE;
  return closed;
}

bool WindowsFiles::rename_file(const std::string& from, const std::string& to,
                               std::string& reason) {
  const std::wstring source = utf16_of(from), target = utf16_of(to);
  // Another program (a virus scanner, an editor) may hold the old file for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    reason = reason_of(error);
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
    ::Sleep(20);
  }
  return false;
}

// The rename was written through: nothing is left to make it survive a crash.
bool WindowsFiles::sync_directory_of(const std::string&, std::string&) { return true; }

bool WindowsFiles::remove_file(const std::string& path, std::string& reason) {
  if (::DeleteFileW(utf16_of(path).c_str())) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  reason = reason_of(error);
  return false;
}

}  // namespace quorvin
