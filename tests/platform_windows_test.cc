// The Windows platform on a real file system: reading, the replacement, the lock, the
// directory for control files, the command processor and the zone.
#include <gtest/gtest.h>

#include "platform/host_windows.h"
#include "tests/windows_bundle.h"
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "calendar/zone.h"
#include "run/run.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it; its name holds a blank and a
// character outside ASCII, as a user's might.
class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() /
            (L"quorvin test \u00e9 " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(counter_++));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(path_, ignored);
  }
  // A name in the directory, as the run logic holds it: UTF-8.
  std::string file(const std::wstring& name) const { return utf8_of((path_ / name).wstring()); }
  fs::path path(const std::wstring& name) const { return path_ / name; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void put_bytes(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buffer[4096];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 4096);
    had_ = length > 0 && length < 4096;
    if (had_) old_.assign(buffer, length);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

TEST(WindowsText, Utf8AndUtf16RoundTrip) {
  const std::wstring wide = L"caf\u00e9 \u65e5\u672c \U0001F600";
  EXPECT_EQ("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", utf8_of(wide));
  EXPECT_EQ(wide, utf16_of(utf8_of(wide)));
  EXPECT_EQ(L"\ufffd", utf16_of("\xff"));
}

TEST(WindowsFiles, ReadingKnowsAbsentLargeAndOdd) {
  Scratch dir;
  WindowsFiles os;
  std::string content, reason;
  EXPECT_EQ(ReadResult::kAbsent, os.read_file(dir.file(L"none.qvn"), 100, content, reason));
  EXPECT_EQ(ReadResult::kAbsent, os.read_file(dir.file(L"no\\dir.qvn"), 100, content, reason));
  put_bytes(dir.path(L"day.qvn"), "@day\r\n$\r\n#0:00;2/7/2024\r\n");
  EXPECT_EQ(ReadResult::kRead, os.read_file(dir.file(L"day.qvn"), 100, content, reason));
  EXPECT_EQ("@day\r\n$\r\n#0:00;2/7/2024\r\n", content);
  EXPECT_EQ(ReadResult::kFailed, os.read_file(dir.file(L"day.qvn"), 10, content, reason));
  EXPECT_EQ("file too large", reason);
  EXPECT_TRUE(content.empty());
  fs::create_directory(dir.path(L"folder.qvn"));
  EXPECT_EQ(ReadResult::kFailed, os.read_file(dir.file(L"folder.qvn"), 100, content, reason));
  EXPECT_EQ("not a regular file", reason);
}

TEST(WindowsFiles, ReplacementWritesCrLfAndReplacesTheOldFile) {
  Scratch dir;
  WindowsFiles os;
  const std::string target = dir.file(L"d\u00e9j\u00e0.qvn");
  put_bytes(dir.path(L"d\u00e9j\u00e0.qvn"), "old\n");
  // A reader that has the old file open for a moment does not make the rename fail.
  const HANDLE reader = ::CreateFileW(utf16_of(target).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  std::thread closes_soon([reader] {
    ::Sleep(150);
    ::CloseHandle(reader);
  });
  const Replacement plan = os.plan_replacement(target);
  EXPECT_TRUE(plan.allowed);
  put_bytes(dir.path(L"d\u00e9j\u00e0.qvn.new"), "leftover of a killed run");
  std::string reason;
  const int handle = os.create_new(target + ".new", plan, reason);
  ASSERT_GE(handle, 0) << reason;
  EXPECT_TRUE(os.write_all(handle, "@day\n$echo hi \n#0:00;3/7/2024\n", reason)) << reason;
  EXPECT_TRUE(os.sync_file(handle, reason)) << reason;
  EXPECT_TRUE(os.close_file(handle, reason)) << reason;
  EXPECT_TRUE(os.rename_file(target + ".new", target, reason)) << reason;
  closes_soon.join();
  EXPECT_EQ("@day\r\n$echo hi \r\n#0:00;3/7/2024\r\n", bytes_of(dir.path(L"d\u00e9j\u00e0.qvn")));
  EXPECT_FALSE(fs::exists(dir.path(L"d\u00e9j\u00e0.qvn.new")));
  EXPECT_TRUE(os.sync_directory_of(target, reason));
}

// The file's access list in the system's text form, or what went wrong.
std::string access_list_text(const fs::path& path) {
  DWORD size = 0;
  ::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::string descriptor(size, '\0');
  if (size == 0 || !::GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                                       size, &size)) {
    return "no access list: error " + std::to_string(::GetLastError());
  }
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "unreadable access list";
  }
  const std::string result = utf8_of(text);
  ::LocalFree(text);
  return result;
}

void set_access_list(const fs::path& path, const wchar_t* text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  EXPECT_TRUE(::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor));
  ::LocalFree(descriptor);
}

TEST(WindowsFiles, ADueRunKeepsTheAccessListAndAttributes) {
  Scratch dir;
  WindowsBundle os;
  // Shared with one more group, and cut off from what the folder would give.
  const wchar_t* shared = L"D:P(A;;FA;;;WD)(A;;FR;;;BU)";
  const fs::path file = dir.path(L"shared.qvn");
  put_bytes(file, "@day\r\n$\r\n#0:00;1/1/1990\r\n");
  set_access_list(file, shared);
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  const std::string before = access_list_text(file);
  // What the system keeps of it (wine keeps only what Unix permissions can say) differs
  // from what a new file gets.
  put_bytes(dir.path(L"fresh.qvn"), "");
  ASSERT_NE(access_list_text(dir.path(L"fresh.qvn")), before);
  const std::string option = "/i" + dir.file(L"shared.qvn");
  const char* args[] = {"/s", option.c_str(), "@day"};
  ASSERT_EQ(0, run_quorvin(os, args));
  EXPECT_NE(std::string::npos, bytes_of(file).find("#0:00;")) << bytes_of(file);
  EXPECT_EQ("@day\r\n$\r\n", bytes_of(file).substr(0, 9));
  EXPECT_EQ(before, access_list_text(file));
  EXPECT_NE(0u, ::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(fs::exists(dir.path(L"shared.qvn.new")));
}

TEST(WindowsFiles, ReadOnlyFilesAndDirectoriesAreNotReplaced) {
  Scratch dir;
  WindowsFiles os;
  EXPECT_TRUE(os.plan_replacement(dir.file(L"new.qvn")).allowed);
  put_bytes(dir.path(L"kept.qvn"), "@day\n");
  ::SetFileAttributesW(dir.path(L"kept.qvn").c_str(), FILE_ATTRIBUTE_READONLY);
  const Replacement read_only = os.plan_replacement(dir.file(L"kept.qvn"));
  EXPECT_FALSE(read_only.allowed);
  EXPECT_EQ("marked read-only", read_only.reason);
  fs::create_directory(dir.path(L"folder.qvn"));
  const Replacement folder = os.plan_replacement(dir.file(L"folder.qvn"));
  EXPECT_FALSE(folder.allowed);
  EXPECT_EQ("not a regular file", folder.reason);
  // A directory left at the new file's name is named for what it is.
  fs::create_directory(dir.path(L"folder.qvn.new"));
  std::string reason;
  EXPECT_EQ(-1, os.create_new(dir.file(L"folder.qvn.new"), Replacement(), reason));
  EXPECT_EQ("not a regular file", reason);
}

TEST(WindowsLock, OneHolderAtATimeWhateverTheSpellingOfTheFile) {
  Scratch dir;
  put_bytes(dir.path(L"ld"), "@day\r\n");
  WindowsLocks first, second;
  int held = -1, other = -1;
  std::string where, other_where, reason;
  ASSERT_EQ(LockResult::kLocked, first.try_lock(dir.file(L"ld"), held, where, reason)) << reason;
  EXPECT_EQ(dir.file(L"ld.lock"), where);
  // Held open without delete sharing: nobody can remove it from under the run.
  EXPECT_FALSE(::DeleteFileW(utf16_of(where).c_str()));
  std::string forward = dir.file(L"ld");
  std::replace(forward.begin(), forward.end(), '\\', '/');
  for (const std::string& spelling :
       {dir.file(L"ld."), dir.file(L"LD"), dir.file(L"ld. ."), dir.file(L"ld "), forward}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(LockResult::kBusy, second.try_lock(spelling, other, other_where, reason));
  }
  first.release_lock(held);
  ASSERT_EQ(LockResult::kLocked, second.try_lock(dir.file(L"ld. ."), other, other_where, reason))
      << reason;
  EXPECT_EQ(where, other_where);
  second.release_lock(other);
  fs::create_directory(dir.path(L"folder.lock"));
  EXPECT_EQ(LockResult::kFailed, first.try_lock(dir.file(L"folder"), held, where, reason));
  EXPECT_EQ(dir.file(L"folder.lock"), where);
  EXPECT_FALSE(reason.empty());
}

TEST(WindowsStateDirectory, UnderLocalAppDataCreatedWhenMissing) {
  Scratch dir;
  WindowsEnvironment os;
  {
    ScopedVariable local(L"LOCALAPPDATA", dir.path(L"Local").wstring().c_str());
    const StateDirectory state = os.state_directory();
    EXPECT_EQ(StateDirectory::kNone, state.problem);
    EXPECT_EQ(dir.file(L"Local") + "\\quorvin\\", state.path);
    EXPECT_TRUE(fs::is_directory(dir.path(L"Local") / L"quorvin"));
  }
  // A relative LOCALAPPDATA is not used: the known folder is.
  ScopedVariable relative(L"LOCALAPPDATA", L"relative\\dir");
  const StateDirectory state = os.state_directory();
  EXPECT_EQ(StateDirectory::kNone, state.problem);
  EXPECT_EQ(std::string::npos, state.path.find("relative"));
  EXPECT_EQ(':', state.path.size() > 1 ? state.path[1] : '\0');
}

TEST(WindowsStateDirectory, FoundWithoutBeingMadeForReadingOnly) {
  Scratch dir;
  WindowsEnvironment os;
  ScopedVariable local(L"LOCALAPPDATA", dir.path(L"Local").wstring().c_str());
  const StateDirectory state = os.existing_state_directory();
  EXPECT_EQ(StateDirectory::kNone, state.problem);
  EXPECT_EQ(dir.file(L"Local") + "\\quorvin\\", state.path);
  EXPECT_FALSE(fs::exists(dir.path(L"Local")));
  fs::create_directories(dir.path(L"Local"));
  std::ofstream(dir.path(L"Local") / L"quorvin") << "not a directory";
  EXPECT_EQ(StateDirectory::kCannotCreate, os.existing_state_directory().problem);
}

TEST(WindowsFiles, ADirectoryIsListedAndAFileTellsWhenItWasWritten) {
  Scratch dir;
  WindowsFiles os;
  std::ofstream(dir.path(L"d\u00e9j\u00e0.qvn")) << "x";
  fs::create_directory(dir.path(L"sub"));
  std::vector<std::string> names;
  std::string reason;
  EXPECT_EQ(ReadResult::kRead, os.list_directory(dir.file(L""), names, reason)) << reason;
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"d\xc3\xa9j\xc3\xa0.qvn", "sub"}), names);
  EXPECT_EQ(ReadResult::kAbsent, os.list_directory(dir.file(L"missing"), names, reason));

  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(dir.path(L"d\u00e9j\u00e0.qvn"), written);
  std::optional<std::time_t> when;
  std::string content;
  ASSERT_EQ(ReadResult::kRead,
            os.read_file_and_time(dir.file(L"d\u00e9j\u00e0.qvn"), 100, content, reason, when));
  ASSERT_TRUE(when);
  const std::time_t expected = std::time(nullptr) - 50 * 3600;
  EXPECT_LE(std::abs(static_cast<long long>(*when - expected)), 5);
  when.reset();
  EXPECT_EQ(ReadResult::kAbsent,
            os.read_file_and_time(dir.file(L"missing"), 100, content, reason, when));
  EXPECT_FALSE(when);
}

TEST(WindowsProcess, TellsItsHostItsIdAndWhetherAProcessLives) {
  WindowsBundle os;
  EXPECT_FALSE(os.host_name().empty());
  EXPECT_EQ(static_cast<long long>(::GetCurrentProcessId()), os.process_id());
  EXPECT_TRUE(os.process_alive(os.process_id()));
  // A child that has ended, once its exit code is known, is no process any more.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  wchar_t line[] = L"cmd.exe /c exit 0";
  ASSERT_TRUE(::CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &child));
  ::WaitForSingleObject(child.hProcess, INFINITE);
  EXPECT_FALSE(os.process_alive(child.dwProcessId));
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  for (long long id : {0LL, -1LL, 1LL << 40}) EXPECT_FALSE(os.process_alive(id)) << id;
  EXPECT_NE(os.random_bits(), os.random_bits());
}

TEST(WindowsCommandProcessor, CmdSeesTheActionExactly) {
  Scratch dir;
  WindowsProcesses os;
  fs::create_directory(dir.path(L"with blank"));
  const std::string out = dir.file(L"with blank\\out.txt");
  // COMSPEC unset, naming a file that is not there, and naming cmd.exe in another spelling.
  for (const wchar_t* comspec : {static_cast<const wchar_t*>(nullptr), L"C:\\no\\such.exe",
                                 L"C:/windows/system32/CMD.EXE"}) {
    ScopedVariable processor(L"COMSPEC", comspec);
    fs::remove(dir.path(L"with blank\\out.txt"));
    std::string reason;
    CommandEnd end;
    end.exit_status = -1;
    EXPECT_EQ(StartResult::kRan,
              os.run_command_line("echo \"quoted words\"> \"" + out + "\" ", end, reason));
    EXPECT_EQ(0, end.exit_status);
    // The action's trailing blank is part of what echo writes.
    EXPECT_EQ("\"quoted words\" \r\n", bytes_of(dir.path(L"with blank\\out.txt")));
  }
  // A command cmd does not know ran all the same: cmd said so.
  std::string reason;
  CommandEnd end;
  EXPECT_EQ(StartResult::kRan, os.run_command_line("no-such-command-here ", end, reason));
  EXPECT_EQ(9009, end.exit_status);
  EXPECT_STREQ("cmd did not recognize the command", os.processor_status_meaning(9009));
  EXPECT_EQ(StartResult::kTooLong, os.run_command_line(std::string(40000, 'x'), end, reason));
  EXPECT_NE(std::string::npos, reason.find(": ")) << reason;
}

// Ctrl-C and Ctrl-Break give the same status, whichever of the two ended the action.
constexpr const char* kEndedByCtrlC = "exit -1073741510";

TEST(WindowsCommandProcessor, AnActionEndedByCtrlCIsAnInterrupt) {
  WindowsProcesses os;
  std::string reason;
  CommandEnd end;
  ASSERT_EQ(StartResult::kRan, os.run_command_line(kEndedByCtrlC, end, reason)) << reason;
  EXPECT_EQ(static_cast<int>(STATUS_CONTROL_C_EXIT), end.exit_status);
  EXPECT_EQ("INT", end.signal);
  // Any other status, a failure's included, is the action's own.
  for (const char* action : {"exit 3", "exit -1073741819", "exit 0"}) {
    ASSERT_EQ(StartResult::kRan, os.run_command_line(action, end, reason)) << action;
    EXPECT_EQ("", end.signal) << action;
  }
}

// The run in a process of its own, ended as the run ends it. That process runs the test
// again up to the run, so the record's directory has a name that does not change with it.
TEST(WindowsRunDeathTest, AnActionEndedByCtrlCEndsTheRunWithTheStatusOfACtrlCOnceItsWorkIsDone) {
  const int control_c_exit = static_cast<int>(STATUS_CONTROL_C_EXIT);
  const fs::path dir = fs::temp_directory_path() / L"quorvin test \u00e9 ctrl-c";
  fs::create_directories(dir);
  const std::string name = utf8_of((dir / L"day.qvn").wstring());
  const std::string control = "/i" + name;
  const char* const args[] = {"/s", control.c_str(), "@day", kEndedByCtrlC};
  EXPECT_EXIT(
      {
        WindowsBundle os;
        std::exit(run_quorvin(os, args, {}));
      },
      ::testing::ExitedWithCode(control_c_exit), "");
  // The record was kept first, with how the action ended.
  EXPECT_NE(std::string::npos, bytes_of(dir / L"day.qvn").find(" signal=INT ")) << name;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // Another end by a signal has no meaning here: the run ends with its own status.
  WindowsProcesses os;
  os.end_by_signal("TERM");
}

// A console input record of a key going down (or, with `down` false, coming up).
INPUT_RECORD key_record(WORD virtual_key, wchar_t character, DWORD modifiers = 0,
                        bool down = true) {
  INPUT_RECORD record = {};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  record.Event.KeyEvent.uChar.UnicodeChar = character;
  record.Event.KeyEvent.dwControlKeyState = modifiers;
  return record;
}

TEST(WindowsConsole, EveryKeyGivesItsAnswer) {
  struct Case {
    const char* name;
    INPUT_RECORD record;
    int status;        // of the run the key answers
    const char* echo;  // before the line end
  };
  const Case cases[] = {
      {"y", key_record('Y', L'y'), 0, "y"},
      {"Y", key_record('Y', L'Y', SHIFT_PRESSED), 0, "y"},
      {"Enter", key_record(VK_RETURN, L'\r'), 0, "y"},
      {"Enter without a character", key_record(VK_RETURN, 0), 0, "y"},
      {"n", key_record('N', L'n'), 1, "n"},
      {"blank", key_record(VK_SPACE, L' '), 1, " "},
      {"Escape", key_record(VK_ESCAPE, 0x1b), 1, ""},
      {"Escape without a character", key_record(VK_ESCAPE, 0), 1, ""},
      {"an arrow", key_record(VK_UP, 0, ENHANCED_KEY), 1, ""},
      {"F5", key_record(VK_F5, 0), 1, ""},
      {"a character outside ASCII", key_record(0xde, L'\u00e9'), 1, ""},
      {"Ctrl-C as a key", key_record('C', 0x03, LEFT_CTRL_PRESSED), 1, ""},
      {"Alt and y", key_record('Y', L'y', LEFT_ALT_PRESSED), 1, ""},
      {"Ctrl and Enter", key_record(VK_RETURN, L'\n', RIGHT_CTRL_PRESSED), 1, ""},
  };
  for (const Case& c : cases) {
    const int key = console_key(c.record);
    ASSERT_GE(key, 0) << c.name;
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    os.keys.emplace_back(os.now_ms, key);
    EXPECT_EQ(c.status, run_with(os, {"/s/p", "@day", "do.bat"})) << c.name;
    EXPECT_EQ(std::string(c.echo) + "\r\n", os.console) << c.name;
    EXPECT_EQ(c.status == 0 ? 1u : 0u, os.commands.size()) << c.name;
  }
}

TEST(WindowsConsole, RecordsThatAreNoKeyAreSkipped) {
  INPUT_RECORD mouse = {};
  mouse.EventType = MOUSE_EVENT;
  INPUT_RECORD focus = {};
  focus.EventType = FOCUS_EVENT;
  const std::pair<const char*, INPUT_RECORD> records[] = {
      {"y coming up", key_record('Y', L'y', 0, false)},
      {"Shift", key_record(VK_SHIFT, 0, SHIFT_PRESSED)},
      {"Ctrl", key_record(VK_CONTROL, 0, LEFT_CTRL_PRESSED)},
      {"Alt", key_record(VK_MENU, 0, LEFT_ALT_PRESSED)},
      {"Caps Lock", key_record(VK_CAPITAL, 0, CAPSLOCK_ON)},
      {"the Windows key", key_record(VK_LWIN, 0)},
      {"the mouse", mouse},
      {"a change of focus", focus},
  };
  for (const auto& [name, record] : records) EXPECT_EQ(-1, console_key(record)) << name;
}

TEST(WindowsConsole, ACharacterOfTwoRecordsIsOneKey) {
  const INPUT_RECORD first = key_record(VK_PACKET, 0xd83d), second = key_record(VK_PACKET, 0xde00);
  EXPECT_EQ(Console::kLongKey, console_key(first));
  EXPECT_TRUE(second_half_of_key(first, second));
  // Anything else after a key is a key of its own.
  EXPECT_FALSE(second_half_of_key(first, key_record('Y', L'y')));
  EXPECT_FALSE(second_half_of_key(key_record('Y', L'y'), second));
  EXPECT_FALSE(second_half_of_key(second, second));
  EXPECT_FALSE(second_half_of_key(first, key_record(VK_PACKET, 0xde00, 0, false)));
}

// The handler is called as the console would call it, in a process of its own that it ends.
TEST(WindowsPromptDeathTest, CtrlCAndCtrlBreakEndWithTheStatusOfACtrlC) {
  const int control_c_exit = static_cast<int>(STATUS_CONTROL_C_EXIT);
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    EXPECT_EXIT(on_prompt_console_event(event), ::testing::ExitedWithCode(control_c_exit), "")
        << event;
  }
  // Closing the window is the next handler's to finish.
  EXPECT_FALSE(on_prompt_console_event(CTRL_CLOSE_EVENT));
}

TEST(WindowsZone, ARuleStringInTzOrWindowsOwnZone) {
  WindowsClock os;
  std::tm local = {};
  {
    ScopedZone scoped("<+0545>-5:45");
    const ZoneDescription description = os.local_zone();
    EXPECT_EQ("<+0545>-5:45", description.name);
    EXPECT_FALSE(description.windows);
    Zone zone(description);
    ASSERT_TRUE(zone.local_time(0, local));
    EXPECT_EQ(5, local.tm_hour);
    EXPECT_EQ(45, local.tm_min);
    std::tm fields = wall_clock(1970, 1, 1, 5, 45);
    EXPECT_EQ(0, zone.instant_of(fields));
    // One offset for good: no period begins between 1970 and 2100.
    std::int64_t end = 0;
    for (std::int64_t t = 0; t < 4102444800; t = end) {
      const Period& period = zone.period_at(t, end);
      ASSERT_LE(period.start, 0) << t;
      ASSERT_EQ(20700, period.utc_offset) << t;
    }
  }
  // Not a rule string: Windows' zone, whatever it is here; it converts both ways.
  ScopedZone scoped("Europe/Paris");
  const ZoneDescription description = os.local_zone();
  ASSERT_TRUE(description.windows);
  Zone zone(description);
  std::tm fields = wall_clock(2024, 7, 2, 14, 37);
  const std::int64_t t = zone.instant_of(fields);
  ASSERT_NE(-1, t);
  ASSERT_TRUE(zone.local_time(t, local));
  EXPECT_EQ(14, local.tm_hour);
  EXPECT_EQ(37, local.tm_min);
}

// Under wine the process's Windows zone follows the TZ it was started with: ctest runs this
// with zone names, which are no rule strings, so the platform takes Windows' zone, and
// each year has its own rules.
TEST(WindowsZone, AgreesWithWindowsOwnConversion) {
  char name[256];
  const DWORD length = ::GetEnvironmentVariableA("TZ", name, sizeof name);
  YearRules rules;
  if (length > 0 && length < sizeof name && parse_posix_rule(name, rules)) {
    GTEST_SKIP() << "TZ holds a rule string: the platform does not use Windows' zone";
  }
  WindowsClock os;
  Zone zone(os.local_zone());
  std::mt19937_64 random(6);
  std::uniform_int_distribution<std::int64_t> instant(0, 2145916800);  // to 2038
  int differences = 0;
  std::string example;
  for (int i = 0; i < 3000; ++i) {
    const std::int64_t t = instant(random);
    const std::int64_t ticks = t * 10000000 + 116444736000000000;
    FILETIME file_time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc, local;
    ASSERT_TRUE(::FileTimeToSystemTime(&file_time, &utc));
    // Windows' conversion with that year's own rules (without them, wine applies today's
    // to every year).
    TIME_ZONE_INFORMATION year_rules;
    ASSERT_TRUE(::GetTimeZoneInformationForYear(utc.wYear, nullptr, &year_rules));
    ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(&year_rules, &utc, &local));
    std::tm mine = {};
    ASSERT_TRUE(zone.local_time(t, mine));
    if (mine.tm_year + 1900 != local.wYear || mine.tm_mon + 1 != local.wMonth ||
        mine.tm_mday != local.wDay || mine.tm_hour != local.wHour || mine.tm_min != local.wMinute ||
        mine.tm_sec != local.wSecond) {
      if (++differences == 1) {
        example = std::to_string(t) + ": " + std::to_string(mine.tm_hour) + ":" +
                  std::to_string(mine.tm_min) + " against " + std::to_string(local.wHour) + ":" +
                  std::to_string(local.wMinute);
      }
    }
    // A reading converts back to the instant when the pick names it: by its offset where
    // the clock shows it twice, or as the first after the second before; without a pick,
    // to the later of the two.
    std::tm reading = mine;
    const std::optional<std::int32_t> repeated = zone.repeated_offset(t);
    const Pick by_offset{Pick::kOffset, repeated ? *repeated : 0};
    EXPECT_EQ(t, zone.instant_of(reading, by_offset)) << t;
    reading = mine;
    EXPECT_EQ(t, zone.instant_of(reading, {Pick::kFirstAfter, t - 1})) << t;
    reading = mine;
    const std::int64_t later = zone.instant_of(reading);
    if (repeated) {
      EXPECT_GE(later, t) << t;
    } else {
      EXPECT_EQ(t, later) << t;
    }
  }
  EXPECT_EQ(0, differences) << example;
}

}  // namespace
}  // namespace quorvin
