// The Windows console: raw mode through the console input mode, the size of the visible window,
// and the saved mode put back on every way out (return, exit, Ctrl+C or Ctrl+Break while not in
// raw mode, closing the console window, logoff, shutdown, a crash).
#include "term/terminal.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "term/console_windows.h"

namespace ovra::term {

struct SavedMode {
  DWORD mode;
};

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Error lastError() {
  const DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s;
  if (text) {
    for (const wchar_t* p = text; *p; ++p) s += *p < 0x80 ? static_cast<char>(*p) : '?';
    ::LocalFree(text);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s.empty()) s = "error " + std::to_string(code);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return Error::New(s);
}

// Raw mode as the console knows it: no echo, no line editing, no local handling of Ctrl+C, and
// special keys as VT escape sequences. The output mode is left as it is.
DWORD rawFrom(DWORD mode) {
  return (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT)) |
         ENABLE_VIRTUAL_TERMINAL_INPUT;
}

// What the emergency paths (control handler, exit, crash filter) need, published by `armed`.
std::atomic<bool> armed{false};
HANDLE armedHandle = INVALID_HANDLE_VALUE;
DWORD armedMode = 0;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

void restoreArmed() {
  if (armed.exchange(false)) ::SetConsoleMode(armedHandle, armedMode);
}

BOOL WINAPI onControl(DWORD event) {
  // A console that does not take Ctrl+C as a key while in raw mode (wine's) still sends it as a
  // control event: hand it to the session as the byte the key stands for.
  if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && armed.load()) {
    console::inject(event == CTRL_C_EVENT ? "\x03" : "\x1c");
    return TRUE;
  }
  // Everything else ends the process: put the console back first, then let the default
  // handling go on.
  restoreArmed();
  return FALSE;
}

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
  restoreArmed();
  return previousFilter ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void arm(HANDLE h, DWORD mode) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(restoreArmed);
    ::SetConsoleCtrlHandler(onControl, TRUE);
    previousFilter = ::SetUnhandledExceptionFilter(onCrash);
  });
  armedHandle = h;
  armedMode = mode;
  armed.store(true);
}

void disarm() { armed.store(false); }

}  // namespace

namespace console {
bool rawActive() { return armed.load(); }
}  // namespace console

bool isTerminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(handleOf(fd), &mode) != 0;
}

Result<Size> getSize(int fd) {
  // The input handle has no size; the console's screen buffer is reached through the output.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = handleOf(fd);
  if (!::GetConsoleScreenBufferInfo(h, &info)) {
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return fail(lastError());
    const BOOL ok = ::GetConsoleScreenBufferInfo(out, &info);
    Error err = ok ? Error{} : lastError();
    ::CloseHandle(out);
    if (!ok) return fail(err);
  }
  const auto cols = info.srWindow.Right - info.srWindow.Left + 1;
  const auto rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return Size{static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows)};
}

Result<RawMode> RawMode::enable(int fd) {
  HANDLE h = handleOf(fd);
  DWORD saved = 0;
  if (!::GetConsoleMode(h, &saved)) return fail(lastError());
  RawMode m(fd, new SavedMode{saved});
  arm(h, saved);
  if (!::SetConsoleMode(h, rawFrom(saved))) {
    Error err = lastError();
    disarm();
    return fail(err);
  }
  m.active_ = true;
  return m;
}

void SavedModeDeleter::operator()(SavedMode* m) const { delete m; }

void RawMode::putBack() {
  disarm();
  ::SetConsoleMode(handleOf(fd_), saved_->mode);
}

Error RawMode::reapply() {
  if (active_) return {};
  HANDLE h = handleOf(fd_);
  arm(h, saved_->mode);
  if (!::SetConsoleMode(h, rawFrom(saved_->mode))) {
    Error err = lastError();
    disarm();
    return err;
  }
  active_ = true;
  return {};
}

}  // namespace ovra::term
