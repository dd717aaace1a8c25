#include "platform/common_windows.h"
#include "platform/host_windows.h"
#include "platform/system_library_windows.h"

// clang-format off
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

namespace quorvin {
namespace {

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

}  // namespace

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

StateDirectory WindowsEnvironment::state_directory() {
  StateDirectory state;
  std::wstring directory;
  if (!find_state_directory(state, directory)) return state;
  if (!make_directories(directory)) {
    state.problem = StateDirectory::kCannotCreate;
    state.reason = reason_of(::GetLastError());
  }
  return state;
}

StateDirectory WindowsEnvironment::existing_state_directory() {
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

std::string WindowsEnvironment::host_name() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return utf8_of(std::wstring_view(name, size));
}

std::uint64_t WindowsEnvironment::random_bits() {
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
  ::QueryPerformanceCounter(&ticks);  // never fails from Windows XP on
  return static_cast<std::uint64_t>(ticks.QuadPart) * 0x9e3779b97f4a7c15ULL ^
         ::GetCurrentProcessId();
}

// Windows' event log is not written: its messages need a registered source.
void WindowsEnvironment::log_message(std::string_view) {}

Environment::HelpFacts WindowsEnvironment::help_facts() const {
  return {"#12:00/5", "cmd.exe /s /c", "%LOCALAPPDATA%\\quorvin\\",
          "README.txt beside quorvin.exe"};
}

bool WindowsEnvironment::environment_variable(const char* name, std::string& value) {
  bool found = false;
  const std::wstring wide = environment(utf16_of(name).c_str(), found);
  if (found) value = utf8_of(wide);
  return found;
}

}  // namespace quorvin
