#include <algorithm>
#include <new>

#include "platform/common_windows.h"
#include "platform/host_windows.h"

namespace quorvin {
namespace {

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

// What the console's input mode was before a prompt, for the handler to put back.
HANDLE prompt_input = INVALID_HANDLE_VALUE;
DWORD saved_input_mode = 0;
volatile LONG input_mode_changed = 0;

// Out of memory there may be no memory left to throw with, nor to convert a text: the run
// ends here with its message, before anything more is written.
void out_of_memory() {
  static constexpr char kMessage[] = "Error: out of memory\r\n";
  DWORD written = 0;
  // The run ends here whether the message reached standard error or not.
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kMessage, sizeof kMessage - 1, &written, nullptr);
  ::ExitProcess(255);
}

}  // namespace

int __stdcall on_prompt_console_event(unsigned long event) {
  if (::InterlockedExchange(&input_mode_changed, 0) != 0) {
    // About to end the process: a console that takes no mode keeps the one it has.
    ::SetConsoleMode(prompt_input, saved_input_mode);
  }
  // A key that stops the prompt ends the run as it ends any console program: a batch
  // file's "if errorlevel 1" must not read it as a run, nor as a postponed one.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  // Closing the window and logging off: on to the next handler, which ends the process.
  return FALSE;
}

WindowsConsole::WindowsConsole() {
  std::set_new_handler(out_of_memory);
  DWORD mode = 0;
  out_.handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  out_.console = ::GetConsoleMode(out_.handle, &mode) != 0;
  err_.handle = ::GetStdHandle(STD_ERROR_HANDLE);
  err_.console = ::GetConsoleMode(err_.handle, &mode) != 0;
}

WindowsConsole::~WindowsConsole() { WindowsConsole::flush(); }

void WindowsConsole::write_stream(Stream& stream, std::string_view text) {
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

void WindowsConsole::write_out(std::string_view text) {
  if (out_buffer_.keep(text)) flush();
}

void WindowsConsole::write_err(std::string_view text) {
  flush();
  write_stream(err_, text);
}

void WindowsConsole::flush() {
  out_buffer_.drain([this](std::string_view text) { write_stream(out_, text); });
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
  if ((key.dwControlKeyState & kAltOrCtrl) != 0) return Console::kLongKey;
  if (character == 0) {
    // Some consoles give Escape and Enter by their key alone.
    if (key.wVirtualKeyCode == VK_ESCAPE) return 0x1b;
    if (key.wVirtualKeyCode == VK_RETURN) return '\r';
    return Console::kLongKey;  // an arrow, a function key, Insert, ...
  }
  return character < 0x80 ? static_cast<int>(character) : Console::kLongKey;
}

bool second_half_of_key(const INPUT_RECORD& first, const INPUT_RECORD& next) {
  auto character = [](const INPUT_RECORD& record) -> wchar_t {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return 0;
    return record.Event.KeyEvent.uChar.UnicodeChar;
  };
  return character(first) >= 0xd800 && character(first) <= 0xdbff && character(next) >= 0xdc00 &&
         character(next) <= 0xdfff;
}

PromptStreams WindowsConsole::begin_prompt() {
  flush();
  pending_key_ = -1;
  PromptStreams streams;
  streams.countdown_redrawn = err_.console;
  streams.closing_with_question = !out_.console;
  streams.keys = false;  // until a console to read them from is found

  DWORD mode = 0;
  if (!open_key_input(mode)) return streams;
  const HANDLE input = key_input_;
  streams.keys = true;
  // Keys one at a time, without echo; Ctrl-C still reaches the handler, which puts the
  // mode back before the process ends, as does closing the window. A console that gives
  // them so already is left as it is: another prompt on it may have set it so, and its
  // mode must not be taken for the console's own, to be put back at the end.
  prompt_input = input;
  saved_input_mode = mode;
  // Without the handler, Ctrl-C ends the run as it ends any console program.
  ::SetConsoleCtrlHandler(on_prompt_console_event, TRUE);
  constexpr DWORD kLineAndEcho = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  if ((mode & kLineAndEcho) == 0) return streams;
  ::InterlockedExchange(&input_mode_changed, 1);
  // A console that keeps its mode gives the keys by line: the prompt still reads them.
  ::SetConsoleMode(input, (mode & ~kLineAndEcho) | ENABLE_PROCESSED_INPUT);
  return streams;
}

// Keys come from the console only: standard input when it is the console, else the
// console of the process, when it has one. Input from a file or pipe is never read.
bool WindowsConsole::open_key_input(unsigned long& mode) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD console_mode = 0;
  if (!::GetConsoleMode(input, &console_mode)) {
    input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return false;
    if (!::GetConsoleMode(input, &console_mode)) {
      ::CloseHandle(input);  // no console after all: nothing of the run's is in it
      return false;
    }
    key_input_opened_ = true;
  }
  key_input_ = input;
  mode = console_mode;
  return true;
}

void WindowsConsole::end_prompt() {
  if (key_input_ == nullptr) return;
  if (::InterlockedExchange(&input_mode_changed, 0) != 0) {
    // Nothing better can be done for a console that takes no mode back.
    ::SetConsoleMode(prompt_input, saved_input_mode);
  }
  // A handler left installed only puts back a mode no longer changed.
  ::SetConsoleCtrlHandler(on_prompt_console_event, FALSE);
  if (key_input_opened_) ::CloseHandle(key_input_);  // only keys were read from it
  key_input_ = nullptr;
  key_input_opened_ = false;
}

bool WindowsConsole::key_waiting() {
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
        ::ReadConsoleInputW(key_input_, &next, 1, &got);  // the key is whole either way
      }
      return true;
    }
  }
}

int WindowsConsole::read_key() {
  while (pending_key_ < 0 && key_input_ != nullptr) key_waiting();
  const int key = pending_key_;
  pending_key_ = -1;
  return key;
}

// Windows stops no process at a prompt.
bool WindowsConsole::resumed() { return false; }

void WindowsConsole::put_char(char c) { put_text(std::string_view(&c, 1)); }

void WindowsConsole::put_text(std::string_view text) {
  flush();
  // Where a person looks: standard output when it is the console, else with the question.
  write_stream(out_.console ? out_ : err_, text);
}

}  // namespace quorvin
