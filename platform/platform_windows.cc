#include "platform/platform_windows.h"

#include "platform/system_library_windows.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

namespace quorvin {
namespace {

// Years after this one repeat its rules: Windows' own table of changing rules ends well
// before it, and from its last entry on every year is the same.
constexpr int kLastDistinctYear = 2100;
// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

std::string reason_of(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length > 0 ? utf8_of(std::wstring_view(text, length)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' ')) {
    reason.pop_back();
  }
  return reason.empty() ? "error " + std::to_string(error) : reason;
}

std::wstring environment(const wchar_t* name, bool& found) {
  found = false;
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::wstring();
  value.resize(length);
  found = true;
  return value;
}

// A character the code page lacks becomes its default character, as in cmd's own output.
std::string in_code_page(std::wstring_view text, UINT code_page) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int size =
      ::WideCharToMultiByte(code_page, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return utf8_of(text);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(code_page, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

bool is_absolute(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
  return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
}

// Whether a handle refers to a file on disk that is neither a directory nor a reparse
// point (a symbolic link or a junction).
// A file time (100 ns ticks since 1601) in seconds since 1970.
std::time_t unix_time_of(const FILETIME& time) {
  const std::int64_t ticks =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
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

// The local application data folder as the shell knows it, or "" when it gives none.
std::wstring known_local_app_data() {
  decltype(::SHGetKnownFolderPath)* get = nullptr;
  decltype(::CoTaskMemFree)* release = nullptr;
  find_function(system_library(L"shell32.dll"), "SHGetKnownFolderPath", get);
  find_function(system_library(L"ole32.dll"), "CoTaskMemFree", release);
  std::wstring folder;
  wchar_t* known = nullptr;
  if (get != nullptr && release != nullptr) {
    if (get(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) folder = known;
    release(known);
  }
  return folder;
}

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
  ::LocalFree(descriptor);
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

// Makes `path` and its missing parents.
bool make_directories(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    ::SetLastError(ERROR_DIRECTORY);
    return false;
  }
  const size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash > 2) {
    if (!make_directories(path.substr(0, slash))) return false;
  }
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

// What the console's input mode was before a prompt, for the handler to put back.
HANDLE prompt_input = INVALID_HANDLE_VALUE;
DWORD saved_input_mode = 0;
volatile LONG input_mode_changed = 0;

// While the action runs, Ctrl-C and Ctrl-Break are the action's.
BOOL WINAPI leave_to_action(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Whether the file part of `path` is cmd.exe, in any case.
bool is_cmd(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/:");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  return ::CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), L"cmd.exe", 7, TRUE) ==
         CSTR_EQUAL;
}

// The command processor: the file COMSPEC names when there is one, else the system's
// cmd.exe. The current directory is never searched: a cmd.exe planted there would run.
std::wstring command_processor() {
  bool found = false;
  std::wstring named = environment(L"COMSPEC", found);
  // The processor sees its own name first on its command line: in Windows' own spelling.
  std::replace(named.begin(), named.end(), L'/', L'\\');
  if (found && is_absolute(named)) {
    const DWORD attributes = ::GetFileAttributesW(named.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return named;
    }
  }
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  std::wstring path =
      length > 0 && length < MAX_PATH ? std::wstring(system, length) : L"C:\\Windows\\System32";
  return path + L"\\cmd.exe";
}

}  // namespace

int __stdcall on_prompt_console_event(unsigned long event) {
  if (::InterlockedExchange(&input_mode_changed, 0) != 0) {
    ::SetConsoleMode(prompt_input, saved_input_mode);
  }
  // A key that stops the prompt ends the run as it ends any console program: a batch
  // file's "if errorlevel 1" must not read it as a run, nor as a postponed one.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  // Closing the window and logging off: on to the next handler, which ends the process.
  return FALSE;
}

std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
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
  if (length == 0 || length >= MAX_PATH) return nullptr;
  return ::LoadLibraryW((std::wstring(system, length) + L"\\" + name).c_str());
}

Platform& host_platform() {
  static WindowsPlatform os;
  return os;
}

std::string typed_command_line() { return utf8_of(::GetCommandLineW()); }

namespace {

// Out of memory there may be no memory left to throw with, nor to convert a text: the run
// ends here with its message, before anything more is written.
void out_of_memory() {
  static constexpr char kMessage[] = "Error: out of memory\r\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, nullptr);
  ::ExitProcess(255);
}

}  // namespace

WindowsPlatform::WindowsPlatform() {
  std::set_new_handler(out_of_memory);
  DWORD mode = 0;
  out_.handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  out_.console = ::GetConsoleMode(out_.handle, &mode) != 0;
  err_.handle = ::GetStdHandle(STD_ERROR_HANDLE);
  err_.console = ::GetConsoleMode(err_.handle, &mode) != 0;
}

WindowsPlatform::~WindowsPlatform() { WindowsPlatform::flush(); }

void WindowsPlatform::write_stream(Stream& stream, std::string_view text) {
  if (text.empty() || stream.handle == nullptr || stream.handle == INVALID_HANDLE_VALUE) return;
  // Every line ends with CR LF, as every Windows program's do.
  std::string lines;
  lines.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n' && !stream.after_cr) lines += '\r';
    lines += c;
    stream.after_cr = c == '\r';
  }
  // A stream that cannot be written loses the text and nothing else.
  if (stream.console) {
    const std::wstring wide = utf16_of(lines);
    DWORD written = 0;
    for (size_t at = 0; at < wide.size(); at += written) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
      if (!::WriteConsoleW(stream.handle, wide.data() + at, chunk, &written, nullptr) ||
          written == 0) {
        return;
      }
    }
    return;
  }
  // Redirected, the text is in the code page cmd and the action write to the same file.
  if (output_code_page_ == 0) {
    output_code_page_ = ::GetConsoleOutputCP();
    if (output_code_page_ == 0) output_code_page_ = ::GetACP();
  }
  if (output_code_page_ != CP_UTF8) lines = in_code_page(utf16_of(lines), output_code_page_);
  DWORD written = 0;
  for (size_t at = 0; at < lines.size(); at += written) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(lines.size() - at, 65536));
    if (!::WriteFile(stream.handle, lines.data() + at, chunk, &written, nullptr) || written == 0) {
      return;
    }
  }
}

void WindowsPlatform::write_out(std::string_view text) {
  out_buffer_.append(text);
  if (out_buffer_.size() >= 4096) flush();
}

void WindowsPlatform::write_err(std::string_view text) {
  flush();
  write_stream(err_, text);
}

void WindowsPlatform::flush() {
  if (out_buffer_.empty()) return;
  write_stream(out_, out_buffer_);
  out_buffer_.clear();
}

std::time_t WindowsPlatform::now() {
  FILETIME file_time;
  ::GetSystemTimeAsFileTime(&file_time);
  return unix_time_of(file_time);
}

// TZ when it holds a POSIX rule string, else Windows' own zone, year by year.
ZoneDescription WindowsPlatform::local_zone() {
  ZoneDescription zone;
  bool found = false;
  const std::wstring text = environment(L"TZ", found);
  YearRules rules;
  if (found && parse_posix_rule(utf8_of(text), rules)) {
    zone.name = utf8_of(text);
    return zone;
  }
  // The zone is looked up once: asked for without it, each year's rules would look it up
  // again, which costs more than the rest of a long catch-up.
  struct LocalZone {
    bool looked = false;
    std::optional<DYNAMIC_TIME_ZONE_INFORMATION> found;
  };
  zone.windows = [local = std::make_shared<LocalZone>()](int year, WindowsZoneYear& rules_of_year) {
    if (!local->looked) {
      local->looked = true;
      DYNAMIC_TIME_ZONE_INFORMATION found;
      if (::GetDynamicTimeZoneInformation(&found) != TIME_ZONE_ID_INVALID) local->found = found;
    }
    DYNAMIC_TIME_ZONE_INFORMATION* dynamic = local->found ? &*local->found : nullptr;
    TIME_ZONE_INFORMATION info;
    if (!::GetTimeZoneInformationForYear(static_cast<USHORT>(year), dynamic, &info) &&
        ::GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) {
      return false;
    }
    auto copy = [](const SYSTEMTIME& from, WindowsSystemTime& to) {
      to = {from.wYear, from.wMonth,  from.wDayOfWeek, from.wDay,
            from.wHour, from.wMinute, from.wSecond,    from.wMilliseconds};
    };
    rules_of_year.bias = info.Bias;
    rules_of_year.standard_bias = info.StandardBias;
    rules_of_year.daylight_bias = info.DaylightBias;
    copy(info.StandardDate, rules_of_year.standard_date);
    copy(info.DaylightDate, rules_of_year.daylight_date);
    return true;
  };
  zone.last_distinct_year = kLastDistinctYear;
  return zone;
}

namespace {

// The directory for control files, without its trailing backslash, into `state.path`
// (with it); false, with the problem set, when Windows gives no folder to put it in.
bool find_state_directory(StateDirectory& state, std::wstring& directory) {
  bool found = false;
  std::wstring base = environment(L"LOCALAPPDATA", found);
  if (!found || !is_absolute(base)) base = known_local_app_data();
  if (base.empty()) {
    // There is always such a folder on Windows; without it, say which one is missing.
    state.problem = StateDirectory::kCannotCreate;
    state.path = "%LOCALAPPDATA%\\quorvin\\";
    state.reason =
        "LOCALAPPDATA names no absolute path and Windows gives no local application "
        "data folder";
    return false;
  }
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  directory = base + L"\\quorvin";
  state.path = utf8_of(directory) + '\\';
  return true;
}

}  // namespace

StateDirectory WindowsPlatform::state_directory() {
  StateDirectory state;
  std::wstring directory;
  if (!find_state_directory(state, directory)) return state;
  if (!make_directories(directory)) {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(::GetLastError());
  }
  return state;
}

StateDirectory WindowsPlatform::existing_state_directory() {
  StateDirectory state;
  std::wstring directory;
  if (!find_state_directory(state, directory)) return state;
  const DWORD attributes = ::GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (!is_absent(error)) {
      state.problem = StateDirectory::kCannotCreate;
      state.reason = reason_of(error);
    }
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(ERROR_DIRECTORY);
  }
  return state;
}

ReadResult WindowsPlatform::list_directory(const std::string& path, std::vector<std::string>& names,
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
  ::FindClose(search);
  return result;
}

bool WindowsPlatform::directory_present(const std::string& path, std::string& directory,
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

void WindowsPlatform::end_by_signal(const std::string& name) {
  if (name != "INT") return;
  // As any console program that a Ctrl-C ends: the batch file or program that called the
  // run sees the status it sees for such a program.
  flush();
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

const char* WindowsPlatform::processor_status_meaning(int exit_status) const {
  // cmd's status for a command it does not know.
  return exit_status == 9009 ? "cmd did not recognize the command" : nullptr;
}

std::string WindowsPlatform::host_name() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return utf8_of(std::wstring_view(name, size));
}

long long WindowsPlatform::process_id() { return ::GetCurrentProcessId(); }

bool WindowsPlatform::process_alive(long long id) {
  if (id <= 0 || id > 0xffffffffLL) return false;
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  // A process of another user is alive too, though it may not be looked at.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return alive;
}

std::uint64_t WindowsPlatform::random_bits() {
  // advapi32's generator, loaded only by a due run: a run that is not due loads nothing
  // but what every program loads.
  using Generate = BOOLEAN WINAPI(PVOID buffer, ULONG length);
  static Generate* generate = nullptr;
  static bool looked = false;
  if (!looked) {
    find_function(system_library(L"advapi32.dll"), "SystemFunction036", generate);
    looked = true;
  }
  std::uint64_t bits = 0;
  if (generate != nullptr && generate(&bits, sizeof bits)) return bits;
  // Without the system's: the clock's ticks and the process, which tell runs apart though
  // anyone could guess them.
  LARGE_INTEGER ticks = {};
  ::QueryPerformanceCounter(&ticks);
  return static_cast<std::uint64_t>(ticks.QuadPart) * 0x9e3779b97f4a7c15ULL ^
         ::GetCurrentProcessId();
}

// Windows' event log is not written: its messages need a registered source.
void WindowsPlatform::log_message(std::string_view) {}

Platform::HelpFacts WindowsPlatform::help_facts() const {
  return {"#12:00/5", "cmd.exe /s /c", "%LOCALAPPDATA%\\quorvin\\",
          "README.txt beside quorvin.exe"};
}

ReadResult WindowsPlatform::read_file(const std::string& path, std::size_t limit,
                                      std::string& content, std::string& reason) {
  std::optional<std::time_t> ignored;
  return read_file_and_time(path, limit, content, reason, ignored);
}

ReadResult WindowsPlatform::read_file_and_time(const std::string& path, std::size_t limit,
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
  ::CloseHandle(file);
  if (result != ReadResult::kRead) content.clear();
  return result;
}

Replacement WindowsPlatform::plan_replacement(const std::string& path) {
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
  ::CloseHandle(file);
  return plan;
}

int WindowsPlatform::create_new(const std::string& path, const Replacement& like,
                                std::string& reason) {
  const std::wstring name = utf16_of(path);
  // Only the holder of the lock comes here, so whatever is at the name is a killed run's.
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
      ::CloseHandle(file);
      ::DeleteFileW(name.c_str());
      return -1;
    }
  }
  handles_.push_back(file);
  return static_cast<int>(handles_.size() - 1);
}

bool WindowsPlatform::write_all(int handle, std::string_view data, std::string& reason) {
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

bool WindowsPlatform::sync_file(int handle, std::string& reason) {
  if (handle >= 0 && static_cast<size_t>(handle) < handles_.size() &&
      ::FlushFileBuffers(handles_[handle])) {
    return true;
  }
  reason = reason_of(::GetLastError());
  return false;
}

bool WindowsPlatform::close_file(int handle, std::string& reason) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) {
    reason = reason_of(ERROR_INVALID_HANDLE);
    return false;
  }
  const bool closed = ::CloseHandle(handles_[handle]);
  if (!closed) reason = reason_of(::GetLastError());
  handles_[handle] = INVALID_HANDLE_VALUE;
  return closed;
}

bool WindowsPlatform::rename_file(const std::string& from, const std::string& to,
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
bool WindowsPlatform::sync_directory_of(const std::string&, std::string&) { return true; }

bool WindowsPlatform::remove_file(const std::string& path, std::string& reason) {
  if (::DeleteFileW(utf16_of(path).c_str())) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  reason = reason_of(error);
  return false;
}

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

}  // namespace

// A lock file beside the control file, `<name>.lock`, held open without delete sharing:
// nobody can remove or rename it while a run holds it.
LockResult WindowsPlatform::try_lock(const std::string& path, int& handle, std::string& where,
                                     std::string& reason) {
  constexpr int kAttempts = 16;
  const std::wstring name = canonical_name(utf16_of(path)) + L".lock";
  where = utf8_of(name);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Without delete sharing, nobody can take the file from under a run that has it open.
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                                OPEN_ALWAYS, kFlags, nullptr);
    // A lock file of another user's that may be read serves as well.
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
      file = ::CreateFileW(name.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kFlags,
                           nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // Another run that is just opening it keeps it from being opened for a moment.
      if (error == ERROR_SHARING_VIOLATION) return LockResult::kBusy;
      reason = reason_of(error);
      return LockResult::kFailed;
    }
    BY_HANDLE_FILE_INFORMATION opened;
    const bool regular = is_regular(file);
    if (!regular || !::GetFileInformationByHandle(file, &opened) || opened.nNumberOfLinks > 1) {
      ::CloseHandle(file);
      reason =
          !regular ? "not a regular file" : "the lock file has more than one name (a hard link)";
      return LockResult::kFailed;
    }
    OVERLAPPED at = {};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(file);
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockResult::kBusy;
      reason = reason_of(error);
      return LockResult::kFailed;
    }
    // The lock is on the file that is at the name now, or it is no lock at all.
    BY_HANDLE_FILE_INFORMATION mine, named;
    const HANDLE again = ::CreateFileW(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const bool same = again != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &mine) &&
                      ::GetFileInformationByHandle(again, &named) &&
                      mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                      mine.nFileIndexHigh == named.nFileIndexHigh &&
                      mine.nFileIndexLow == named.nFileIndexLow;
    if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);
    if (same) {
      handles_.push_back(file);
      handle = static_cast<int>(handles_.size() - 1);
      return LockResult::kLocked;
    }
    ::CloseHandle(file);
  }
  reason = "the lock file keeps changing";
  return LockResult::kFailed;
}

// The lock file is held open without delete sharing: nobody can remove or rename it.
bool WindowsPlatform::lock_still_held(const std::string&, int handle, std::string& reason) {
  if (handle >= 0 && static_cast<size_t>(handle) < handles_.size() &&
      handles_[handle] != INVALID_HANDLE_VALUE) {
    return true;
  }
  reason = reason_of(ERROR_INVALID_HANDLE);
  return false;
}

void WindowsPlatform::release_lock(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return;
  // Closing the file ends its lock.
  ::CloseHandle(handles_[handle]);
  handles_[handle] = INVALID_HANDLE_VALUE;
}

std::int64_t WindowsPlatform::steady_ms() { return static_cast<std::int64_t>(::GetTickCount64()); }

void WindowsPlatform::sleep_ms(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

StartResult WindowsPlatform::run_command_line(const std::string& command_line, CommandEnd& end,
                                              std::string& reason) {
  // The longest command line CreateProcess takes, with its terminating zero.
  constexpr size_t kLongestCommandLine = 32767;
  const std::wstring processor = command_processor();
  const std::wstring action = utf16_of(command_line);
  // cmd.exe with /s takes everything between the first and the last quote as it is, so it
  // sees the action exactly, its own quotes included.
  std::wstring line = L"\"" + processor + L"\"";
  if (is_cmd(processor)) {
    line += L" /s /c \"" + action + L"\"";
  } else {
    line += L" /c " + action;
  }
  if (line.size() >= kLongestCommandLine) {
    reason = utf8_of(processor) + ": " + reason_of(ERROR_FILENAME_EXCED_RANGE);
    return StartResult::kTooLong;
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ::SetConsoleCtrlHandler(leave_to_action, TRUE);
  const BOOL started = ::CreateProcessW(processor.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  const DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  if (started) {
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    end = CommandEnd();
    end.exit_status = ::GetExitCodeProcess(process.hProcess, &code) ? static_cast<int>(code) : -1;
    // A console program that Ctrl-C or Ctrl-Break ended has this status: an interrupt from
    // the keyboard, as SIGINT is where there are signals.
    if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) end.signal = "INT";
    ::CloseHandle(process.hProcess);
  }
  ::SetConsoleCtrlHandler(leave_to_action, FALSE);

  if (error != ERROR_SUCCESS) reason = utf8_of(processor) + ": " + reason_of(error);
  switch (error) {
    case ERROR_SUCCESS:
      return StartResult::kRan;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return StartResult::kNoMemory;
    case ERROR_FILENAME_EXCED_RANGE:
      return StartResult::kTooLong;
    default:
      return StartResult::kOther;
  }
}

int console_key(const INPUT_RECORD& record) {
  if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return -1;
  const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
  switch (key.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return -1;  // held down for the next key, or a lock: no key of its own
    default:
      break;
  }
  constexpr DWORD kAltOrCtrl =
      LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
  const wchar_t character = key.uChar.UnicodeChar;
  // A key with Alt or Ctrl is another key than the letter on it, whatever it gives.
  if ((key.dwControlKeyState & kAltOrCtrl) != 0) return Platform::kLongKey;
  if (character == 0) {
    // Some consoles give Escape and Enter by their key alone.
    if (key.wVirtualKeyCode == VK_ESCAPE) return 0x1b;
    if (key.wVirtualKeyCode == VK_RETURN) return '\r';
    return Platform::kLongKey;  // an arrow, a function key, Insert, ...
  }
  return character < 0x80 ? static_cast<int>(character) : Platform::kLongKey;
}

bool second_half_of_key(const INPUT_RECORD& first, const INPUT_RECORD& next) {
  auto character = [](const INPUT_RECORD& record) -> wchar_t {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return 0;
    return record.Event.KeyEvent.uChar.UnicodeChar;
  };
  return character(first) >= 0xd800 && character(first) <= 0xdbff && character(next) >= 0xdc00 &&
         character(next) <= 0xdfff;
}

PromptStreams WindowsPlatform::begin_prompt() {
  flush();
  pending_key_ = -1;
  PromptStreams streams;
  streams.countdown_redrawn = err_.console;
  streams.closing_with_question = !out_.console;
  streams.keys = false;  // until a console to read them from is found

  // Keys come from the console only: standard input when it is the console, else the
  // console of the process, when it has one. Input from a file or pipe is never read.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) {
    input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return streams;
    if (!::GetConsoleMode(input, &mode)) {
      ::CloseHandle(input);
      return streams;
    }
    key_input_opened_ = true;
  }
  key_input_ = input;
  streams.keys = true;
  // Keys one at a time, without echo; Ctrl-C still reaches the handler, which puts the
  // mode back before the process ends, as does closing the window. A console that gives
  // them so already is left as it is: another prompt on it may have set it so, and its
  // mode must not be taken for the console's own, to be put back at the end.
  prompt_input = input;
  saved_input_mode = mode;
  ::SetConsoleCtrlHandler(on_prompt_console_event, TRUE);
  constexpr DWORD kLineAndEcho = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  if ((mode & kLineAndEcho) == 0) return streams;
  ::InterlockedExchange(&input_mode_changed, 1);
  ::SetConsoleMode(input, (mode & ~kLineAndEcho) | ENABLE_PROCESSED_INPUT);
  return streams;
}

void WindowsPlatform::end_prompt() {
  if (key_input_ == nullptr) return;
  if (::InterlockedExchange(&input_mode_changed, 0) != 0) {
    ::SetConsoleMode(prompt_input, saved_input_mode);
  }
  ::SetConsoleCtrlHandler(on_prompt_console_event, FALSE);
  if (key_input_opened_) ::CloseHandle(key_input_);
  key_input_ = nullptr;
  key_input_opened_ = false;
}

bool WindowsPlatform::key_waiting() {
  constexpr DWORD kWaitMs = 100;
  if (pending_key_ >= 0) return true;
  if (key_input_ == nullptr) {
    // No key will ever come; wait as a poll would, so that the countdown goes on.
    ::Sleep(kWaitMs);
    return false;
  }
  const ULONGLONG deadline = ::GetTickCount64() + kWaitMs;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    if (::WaitForSingleObject(key_input_, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
      return false;
    }
    INPUT_RECORD record;
    DWORD got = 0;
    if (!::ReadConsoleInputW(key_input_, &record, 1, &got) || got == 0) return false;
    const int key = console_key(record);
    if (key >= 0) {
      pending_key_ = key;
      // The rest of the key is taken with it, not left to the next program that reads.
      INPUT_RECORD next;
      if (::PeekConsoleInputW(key_input_, &next, 1, &got) && got == 1 &&
          second_half_of_key(record, next)) {
        ::ReadConsoleInputW(key_input_, &next, 1, &got);
      }
      return true;
    }
  }
}

int WindowsPlatform::read_key() {
  while (pending_key_ < 0 && key_input_ != nullptr) key_waiting();
  const int key = pending_key_;
  pending_key_ = -1;
  return key;
}

// Windows stops no process at a prompt.
bool WindowsPlatform::resumed() { return false; }

bool WindowsPlatform::environment_variable(const char* name, std::string& value) {
  bool found = false;
  const std::wstring wide = environment(utf16_of(name).c_str(), found);
  if (found) value = utf8_of(wide);
  return found;
}

void WindowsPlatform::put_char(char c) { put_text(std::string_view(&c, 1)); }

void WindowsPlatform::put_text(std::string_view text) {
  flush();
  // Where a person looks: standard output when it is the console, else with the question.
  write_stream(out_.console ? out_ : err_, text);
}

}  // namespace quorvin
