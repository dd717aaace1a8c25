#include "platform/platform_windows.h"

// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <memory>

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

bool is_absolute(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
  return path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
}

// Whether a handle refers to a file on disk that is neither a directory nor a reparse
// point (a symbolic link or a junction).
bool is_regular(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool is_absent(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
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

BOOL WINAPI restore_console(DWORD) {
  if (::InterlockedExchange(&input_mode_changed, 0) != 0) {
    ::SetConsoleMode(prompt_input, saved_input_mode);
  }
  // And on to the next handler, which ends the process as the event would have.
  return FALSE;
}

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

Platform& host_platform() {
  static WindowsPlatform os;
  return os;
}

WindowsPlatform::WindowsPlatform() {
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
  const std::int64_t ticks =
      (static_cast<std::int64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  return static_cast<std::time_t>((ticks - kUnixEpochInFileTime) / 10000000);
}

ZoneRules& WindowsPlatform::zone() {
  bool found = false;
  const std::wstring text = environment(L"TZ", found);
  std::optional<std::string> wanted;
  YearRules rules;
  if (found && parse_posix_zone(utf8_of(text), rules)) wanted = utf8_of(text);
  // The same zone keeps its converter, and with it where the next search starts.
  if (zone_ && zone_text_ == wanted) return *zone_;
  zone_text_ = wanted;
  if (wanted) {
    zone_.emplace(rules);
  } else {
    zone_.emplace(
        [](int year, WindowsZoneYear& zone) {
          TIME_ZONE_INFORMATION info;
          if (!::GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &info) &&
              ::GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) {
            return false;
          }
          auto copy = [](const SYSTEMTIME& from, WindowsSystemTime& to) {
            to = {from.wYear, from.wMonth,  from.wDayOfWeek, from.wDay,
                  from.wHour, from.wMinute, from.wSecond,    from.wMilliseconds};
          };
          zone.bias = info.Bias;
          zone.standard_bias = info.StandardBias;
          zone.daylight_bias = info.DaylightBias;
          copy(info.StandardDate, zone.standard_date);
          copy(info.DaylightDate, zone.daylight_date);
          return true;
        },
        kLastDistinctYear);
  }
  return *zone_;
}

bool WindowsPlatform::local_time(std::time_t t, std::tm& out) { return zone().local_time(t, out); }

std::time_t WindowsPlatform::make_time(std::tm& fields) { return zone().make_time(fields); }

bool WindowsPlatform::zone_table(ZoneTable& table) {
  zone().zone_table(table);
  return true;
}

StateDirectory WindowsPlatform::state_directory() {
  StateDirectory state;
  bool found = false;
  std::wstring base = environment(L"LOCALAPPDATA", found);
  if (!found || !is_absolute(base)) {
    wchar_t* known = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) {
      base = known;
    } else {
      base.clear();
    }
    ::CoTaskMemFree(known);
  }
  if (base.empty()) {
    // There is always such a folder on Windows; without it, say which one is missing.
    state.problem = StateDirectory::kCannotCreate;
    state.path = "%LOCALAPPDATA%\\quorvin\\";
    state.reason =
        "LOCALAPPDATA names no absolute path and Windows gives no local application "
        "data folder";
    return state;
  }
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  const std::wstring directory = base + L"\\quorvin";
  state.path = utf8_of(directory) + '\\';
  if (!make_directories(directory)) {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(::GetLastError());
  }
  return state;
}

ReadResult WindowsPlatform::read_file(const std::string& path, std::size_t limit,
                                      std::string& content, std::string& reason) {
  content.clear();
  const HANDLE file = ::CreateFileW(utf16_of(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (is_absent(error)) return ReadResult::kAbsent;
    reason = reason_of(error);
    return ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  if (!is_regular(file)) {
    reason = "not a regular file";
    result = ReadResult::kFailed;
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
  const HANDLE file =
      ::CreateFileW(utf16_of(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Nothing there (or nothing that can be looked at, which fails when it is made).
  if (file == INVALID_HANDLE_VALUE) return plan;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)) {
    plan.allowed = false;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // A link is replaced; a directory is not, nor a file marked read-only.
    plan.allowed =
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
  }
  ::CloseHandle(file);
  return plan;
}

int WindowsPlatform::create_new(const std::string& path, const Replacement&) {
  const std::wstring name = utf16_of(path);
  // Only the holder of the lock comes here, so whatever is at the name is a killed run's.
  ::DeleteFileW(name.c_str());
  const HANDLE file =
      ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  handles_.push_back(file);
  return static_cast<int>(handles_.size() - 1);
}

bool WindowsPlatform::write_all(int handle, std::string_view data) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return false;
  // The control file has CR LF line ends, as MS-DOS wrote it.
  std::string lines;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) lines += '\r';
    lines += data[i];
  }
  DWORD written = 0;
  for (size_t at = 0; at < lines.size(); at += written) {
    if (!::WriteFile(handles_[handle], lines.data() + at, static_cast<DWORD>(lines.size() - at),
                     &written, nullptr) ||
        written == 0) {
      return false;
    }
  }
  return true;
}

bool WindowsPlatform::sync_file(int handle) {
  return handle >= 0 && static_cast<size_t>(handle) < handles_.size() &&
         ::FlushFileBuffers(handles_[handle]);
}

bool WindowsPlatform::close_file(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return false;
  const bool closed = ::CloseHandle(handles_[handle]);
  handles_[handle] = INVALID_HANDLE_VALUE;
  return closed;
}

bool WindowsPlatform::rename_file(const std::string& from, const std::string& to) {
  const std::wstring source = utf16_of(from), target = utf16_of(to);
  // Another program (a virus scanner, an editor) may hold the old file for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
    ::Sleep(20);
  }
  return false;
}

// The rename was written through: nothing is left to make it survive a crash.
bool WindowsPlatform::sync_directory_of(const std::string&, std::string&) { return true; }

void WindowsPlatform::remove_file(const std::string& path) {
  ::DeleteFileW(utf16_of(path).c_str());
}

LockResult WindowsPlatform::try_lock(const std::string& path, const Replacement&, int& handle,
                                     std::string& reason) {
  constexpr int kAttempts = 16;
  const std::wstring name = utf16_of(path);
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
    if (!is_regular(file)) {
      ::CloseHandle(file);
      reason = "not a regular file";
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

void WindowsPlatform::release_lock(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return;
  // Closing the file ends its lock.
  ::CloseHandle(handles_[handle]);
  handles_[handle] = INVALID_HANDLE_VALUE;
}

std::int64_t WindowsPlatform::steady_ms() { return static_cast<std::int64_t>(::GetTickCount64()); }

void WindowsPlatform::sleep_ms(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

StartResult WindowsPlatform::run_command_line(const std::string& command_line) {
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
  if (line.size() >= kLongestCommandLine) return StartResult::kTooLong;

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
    ::CloseHandle(process.hProcess);
  }
  ::SetConsoleCtrlHandler(leave_to_action, FALSE);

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

void WindowsPlatform::begin_prompt() {
  flush();
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  input_ = Input::kReader;
  if (::GetConsoleMode(input, &mode)) {
    input_ = Input::kConsole;
    // Keys one at a time, without echo; Ctrl-C still reaches the handler, which puts the
    // mode back before the process ends, as does closing the window.
    prompt_input = input;
    saved_input_mode = mode;
    ::SetConsoleCtrlHandler(restore_console, TRUE);
    ::InterlockedExchange(&input_mode_changed, 1);
    ::SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                                ENABLE_PROCESSED_INPUT);
    return;
  }
  const DWORD type = ::GetFileType(input);
  if (type == FILE_TYPE_DISK) {
    input_ = Input::kFile;
    return;
  }
  DWORD available = 0;
  if (type == FILE_TYPE_PIPE) {
    if (::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
      input_ = Input::kPipe;
      return;
    }
    if (::GetLastError() == ERROR_BROKEN_PIPE) input_ended_ = true;
  }
  // A pipe that cannot be peeked at (as under wine) or a device: a thread waits for it.
  if (pipe_input_ || input_ended_) return;
  pipe_input_ = std::make_shared<PipeInput>();
  auto* shared = new std::shared_ptr<PipeInput>(pipe_input_);
  pipe_input_->thread = ::CreateThread(nullptr, 0, read_input, shared, 0, nullptr);
  if (pipe_input_->thread == nullptr) {
    delete shared;
    pipe_input_.reset();
    input_ended_ = true;
  }
}

unsigned long __stdcall WindowsPlatform::read_input(void* argument) {
  const std::unique_ptr<std::shared_ptr<PipeInput>> owner(
      static_cast<std::shared_ptr<PipeInput>*>(argument));
  PipeInput& shared = **owner;
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(shared.mutex);
      shared.changed.wait(hold, [&] { return shared.wanted; });
    }
    unsigned char byte = 0;
    DWORD got = 0;
    const bool read = ::ReadFile(input, &byte, 1, &got, nullptr) != 0;
    const bool cancelled = !read && ::GetLastError() == ERROR_OPERATION_ABORTED;
    std::lock_guard<std::mutex> hold(shared.mutex);
    shared.wanted = false;
    if (read && got == 1) {
      shared.byte = byte;
    } else if (!cancelled) {
      shared.ended = true;
    }
    shared.changed.notify_all();
    if (shared.ended) return 0;
  }
}

void WindowsPlatform::end_prompt() {
  if (pipe_input_) {
    // A read the prompt no longer waits for would take a byte meant for the action.
    std::lock_guard<std::mutex> hold(pipe_input_->mutex);
    if (pipe_input_->wanted) ::CancelSynchronousIo(pipe_input_->thread);
  }
  if (input_ != Input::kConsole) return;
  if (::InterlockedExchange(&input_mode_changed, 0) != 0) {
    ::SetConsoleMode(prompt_input, saved_input_mode);
  }
  ::SetConsoleCtrlHandler(restore_console, FALSE);
}

bool WindowsPlatform::key_waiting() {
  constexpr DWORD kWaitMs = 100;
  if (pending_key_ >= 0) return true;
  if (input_ended_) {
    // No key will ever come; wait as a poll would, so that the countdown goes on.
    ::Sleep(kWaitMs);
    return false;
  }
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input_ == Input::kFile) {
    unsigned char byte = 0;
    DWORD got = 0;
    if (::ReadFile(input, &byte, 1, &got, nullptr) && got == 1) {
      pending_key_ = byte;
      return true;
    }
    input_ended_ = true;
    return false;
  }
  if (input_ == Input::kPipe) {
    // Read only a byte that is there, so that a byte the prompt did not take stays for
    // the action.
    const ULONGLONG deadline = ::GetTickCount64() + kWaitMs;
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
        input_ended_ = true;
        return false;
      }
      unsigned char byte = 0;
      DWORD got = 0;
      if (available > 0 && ::ReadFile(input, &byte, 1, &got, nullptr) && got == 1) {
        pending_key_ = byte;
        return true;
      }
      if (::GetTickCount64() >= deadline) return false;
      ::Sleep(10);
    }
  }
  if (input_ == Input::kConsole) {
    const ULONGLONG deadline = ::GetTickCount64() + kWaitMs;
    for (;;) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return false;
      if (::WaitForSingleObject(input, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
        return false;
      }
      INPUT_RECORD record;
      DWORD got = 0;
      if (!::ReadConsoleInputW(input, &record, 1, &got) || got == 0) return false;
      // Only a key going down that gives a character is a key: not Shift, not its release.
      if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
      const wchar_t character = record.Event.KeyEvent.uChar.UnicodeChar;
      if (character == 0) continue;
      pending_key_ = character < 0x80 ? static_cast<int>(character) : kLongKey;
      return true;
    }
  }
  if (!pipe_input_) {
    input_ended_ = true;
    return false;
  }
  PipeInput& pipe = *pipe_input_;
  std::unique_lock<std::mutex> hold(pipe.mutex);
  if (pipe.byte < 0 && !pipe.ended && !pipe.wanted) {
    pipe.wanted = true;
    pipe.changed.notify_all();
  }
  pipe.changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                        [&] { return pipe.byte >= 0 || pipe.ended; });
  if (pipe.byte >= 0) {
    pending_key_ = pipe.byte;
    pipe.byte = -1;
    return true;
  }
  if (pipe.ended) input_ended_ = true;
  return false;
}

int WindowsPlatform::read_key() {
  while (pending_key_ < 0 && !input_ended_) key_waiting();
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
  write_stream(out_, text);
}

}  // namespace quorvin
