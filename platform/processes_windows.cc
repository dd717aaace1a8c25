#include <algorithm>

#include "platform/common_windows.h"
#include "platform/host_windows.h"

namespace quorvin {
namespace {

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

void WindowsProcesses::end_by_signal(const std::string& name) {
  if (name != "INT") return;
  // As any console program that a Ctrl-C ends: the batch file or program that called the
  // run sees the status it sees for such a program. The caller has flushed its output.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

const char* WindowsProcesses::processor_status_meaning(int exit_status) const {
  // cmd's status for a command it does not know.
  return exit_status == 9009 ? "cmd did not recognize the command" : nullptr;
}

long long WindowsProcesses::process_id() { return ::GetCurrentProcessId(); }

bool WindowsProcesses::process_alive(long long id) {
  if (id <= 0 || id > 0xffffffffLL) return false;
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  // A process of another user is alive too, though it may not be looked at.
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);  // only looked at
  return alive;
}

namespace {

// The processor's command line for the action: cmd.exe with /s takes everything between
// the first and the last quote as it is, so it sees the action exactly, its own quotes
// included.
std::wstring processor_line(const std::wstring& processor, const std::string& command_line) {
  const std::wstring action = utf16_of(command_line);
  std::wstring line = L"\"" + processor + L"\"";
  if (is_cmd(processor)) {
    line += L" /s /c \"" + action + L"\"";
  } else {
    line += L" /c " + action;
  }
  return line;
}

// Waits for the started `process` and closes its handles: 0, or the error of a wait that
// failed, when how it ended cannot be told.
DWORD wait_for(const PROCESS_INFORMATION& process, CommandEnd& end) {
  ::CloseHandle(process.hThread);  // never used: nothing is lost
  DWORD error = ERROR_SUCCESS;
  if (::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED) {
    error = ::GetLastError();
  } else {
    DWORD code = 0;
    end = CommandEnd();
    end.exit_status = ::GetExitCodeProcess(process.hProcess, &code) ? static_cast<int>(code) : -1;
    // A console program that Ctrl-C or Ctrl-Break ended has this status: an interrupt from
    // the keyboard, as SIGINT is where there are signals.
    if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) end.signal = "INT";
  }
  ::CloseHandle(process.hProcess);  // its status is read, or cannot be
  return error;
}

StartResult start_result_of(DWORD error) {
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

}  // namespace

StartResult WindowsProcesses::run_command_line(const std::string& command_line, CommandEnd& end,
                                               std::string& reason) {
  // The longest command line CreateProcess takes, with its terminating zero.
  constexpr size_t kLongestCommandLine = 32767;
  const std::wstring processor = command_processor();
  std::wstring line = processor_line(processor, command_line);
  if (line.size() >= kLongestCommandLine) {
    reason = utf8_of(processor) + ": " + reason_of(ERROR_FILENAME_EXCED_RANGE);
    return StartResult::kTooLong;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // Without it, a Ctrl-C ends the run with its action, as it ends any console program.
  ::SetConsoleCtrlHandler(leave_to_action, TRUE);
  const BOOL started = ::CreateProcessW(processor.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  const DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  const DWORD wait_error = started ? wait_for(process, end) : ERROR_SUCCESS;
  // A handler left installed only keeps Ctrl-C from ending the run after its action.
  ::SetConsoleCtrlHandler(leave_to_action, FALSE);
  if (wait_error != ERROR_SUCCESS) {
    reason = utf8_of(processor) + ": WaitForSingleObject: " + reason_of(wait_error);
    return StartResult::kLost;
  }
  if (error != ERROR_SUCCESS) reason = utf8_of(processor) + ": " + reason_of(error);
  return start_result_of(error);
}

}  // namespace quorvin
