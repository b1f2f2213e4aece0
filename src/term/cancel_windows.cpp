// Cancellable input on Windows. A console in raw mode is read as key events and turned into the
// bytes that virtual-terminal input gives (some consoles deliver no bytes for special keys, and
// wine's none for arrows, F-keys or Esc); a console in line mode, a pipe or a file is read by a
// thread of its own, so a wait on it can end at cancellation without waiting for the read.
#include "term/cancel.h"

#include <io.h>
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "term/console_windows.h"

namespace ovra::term {

const Error ErrCancelled = Error::New("cancelled");

Cancel::Cancel() { event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

Cancel::~Cancel() {
  if (event_) ::CloseHandle(static_cast<HANDLE>(event_));
}

void Cancel::cancel() {
  if (flag_.exchange(true)) return;
  if (event_) ::SetEvent(static_cast<HANDLE>(event_));
}

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

std::string systemError(DWORD code) {
  switch (code) {
    case ERROR_INVALID_HANDLE: return "bad file descriptor";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_NO_DATA: return "broken pipe";
    default: return "error " + std::to_string(code);
  }
}

std::mutex injectMu;
std::string injected;
HANDLE injectEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A thread that reads one handle on request, so that waiting for its data can be given up.
class HandleReader {
 public:
  explicit HandleReader(HANDLE h) : h_(h) {
    want_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([this] { loop(); }).detach();  // lives as long as the process
  }

  Result<std::size_t> read(char* buf, std::size_t n, const Cancel& cancel) {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!data_.empty()) {
          const std::size_t k = std::min(n, data_.size());
          data_.copy(buf, k);
          data_.erase(0, k);
          if (data_.empty() && !done_) ::ResetEvent(ready_);
          return k;
        }
        if (done_) {
          if (err_ != 0) return fail(Error::New("read input: " + systemError(err_)));
          return std::size_t{0};
        }
        if (!inFlight_) {
          inFlight_ = true;
          ::ResetEvent(ready_);
          ::SetEvent(want_);
        }
      }
      if (cancel.cancelled()) return fail(ErrCancelled);
      HANDLE waits[2] = {ready_, static_cast<HANDLE>(cancel.event())};
      const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 + 1) return fail(ErrCancelled);
    }
  }

  // Its handle gave its last data and its end; the thread is gone.
  bool ended() {
    std::lock_guard l(mu_);
    return done_ && data_.empty();
  }

 private:
  void loop() {
    std::unique_ptr<char[]> buf(new char[65536]);
    for (;;) {
      ::WaitForSingleObject(want_, INFINITE);
      DWORD got = 0;
      const BOOL ok = ::ReadFile(h_, buf.get(), 65536, &got, nullptr);
      const DWORD err = ok ? 0 : ::GetLastError();
      std::lock_guard l(mu_);
      inFlight_ = false;
      if (ok && got > 0) {
        data_.append(buf.get(), got);
      } else {
        done_ = true;  // end of input: a closed pipe and the end of a file say so as errors
        if (!ok && err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF) err_ = err;
      }
      ::SetEvent(ready_);
      if (done_) return;
    }
  }

  HANDLE h_;
  HANDLE want_;
  HANDLE ready_;
  std::mutex mu_;
  std::string data_;
  bool inFlight_ = false;
  bool done_ = false;
  DWORD err_ = 0;
};

HandleReader& readerFor(HANDLE h) {
  static std::mutex mu;
  static std::map<HANDLE, std::unique_ptr<HandleReader>> readers;
  std::lock_guard l(mu);
  auto& r = readers[h];
  // A handle value is reused once its handle is closed: a reader that saw the end of the old
  // one must not answer for the new one. The old reader is left alone (its thread may still be
  // leaving its last lock), not freed.
  if (r && r->ended()) (void)r.release();
  if (!r) r = std::make_unique<HandleReader>(h);
  return *r;
}

// Raw console input: key events become VT bytes; bytes injected by the control handler come too.
Result<std::size_t> readConsoleKeys(HANDLE h, char* buf, std::size_t n, const Cancel& cancel) {
  static std::string pending;  // translated bytes that did not fit the caller's buffer
  static wchar_t highSurrogate = 0;
  for (;;) {
    if (cancel.cancelled()) return fail(ErrCancelled);
    pending += console::takeInjected();
    if (!pending.empty()) {
      const std::size_t k = std::min(n, pending.size());
      pending.copy(buf, k);
      pending.erase(0, k);
      return k;
    }
    HANDLE waits[3] = {h, injectEvent, static_cast<HANDLE>(cancel.event())};
    const DWORD w = ::WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + 2) return fail(ErrCancelled);
    if (w == WAIT_OBJECT_0 + 1) continue;
    if (w != WAIT_OBJECT_0) return fail(Error::New("read input: " + systemError(::GetLastError())));
    INPUT_RECORD recs[64];
    DWORD got = 0;
    if (!::ReadConsoleInputW(h, recs, 64, &got)) {
      return fail(Error::New("read input: " + systemError(::GetLastError())));
    }
    for (DWORD i = 0; i < got; ++i) {
      if (recs[i].EventType != KEY_EVENT) continue;
      const std::string bytes = console::keyEventBytes(recs[i].Event.KeyEvent, highSurrogate);
      for (WORD r = 0; r < std::max<WORD>(1, recs[i].Event.KeyEvent.wRepeatCount); ++r) pending += bytes;
    }
  }
}

}  // namespace

namespace console {

void inject(std::string_view bytes) {
  std::lock_guard l(injectMu);
  injected += bytes;
  ::SetEvent(injectEvent);
}

std::string takeInjected() {
  std::lock_guard l(injectMu);
  std::string out;
  out.swap(injected);
  ::ResetEvent(injectEvent);
  return out;
}

HANDLE injectedEvent() { return injectEvent; }

std::string keyEventBytes(const KEY_EVENT_RECORD& k, wchar_t& highSurrogate) {
  if (!k.bKeyDown) return "";
  const DWORD state = k.dwControlKeyState;
  const bool shift = state & SHIFT_PRESSED;
  const bool alt = state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
  const bool ctrl = state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
  // AltGr arrives as right Alt with left Ctrl: it types a character, it is no modifier.
  const bool altGr = (state & RIGHT_ALT_PRESSED) && (state & LEFT_CTRL_PRESSED);
  const int mod = 1 + (shift ? 1 : 0) + (alt && !altGr ? 2 : 0) + (ctrl && !altGr ? 4 : 0);
  const wchar_t ch = k.uChar.UnicodeChar;

  auto csi = [&](const char* final, const char* plain) -> std::string {
    if (mod == 1) return plain;
    return std::string("\x1b[1;") + std::to_string(mod) + final;
  };
  auto tilde = [&](int code) -> std::string {
    if (mod == 1) return "\x1b[" + std::to_string(code) + "~";
    return "\x1b[" + std::to_string(code) + ";" + std::to_string(mod) + "~";
  };

  switch (k.wVirtualKeyCode) {
    case VK_UP: return csi("A", "\x1b[A");
    case VK_DOWN: return csi("B", "\x1b[B");
    case VK_RIGHT: return csi("C", "\x1b[C");
    case VK_LEFT: return csi("D", "\x1b[D");
    case VK_HOME: return csi("H", "\x1b[H");
    case VK_END: return csi("F", "\x1b[F");
    case VK_INSERT: return tilde(2);
    case VK_DELETE: return tilde(3);
    case VK_PRIOR: return tilde(5);
    case VK_NEXT: return tilde(6);
    case VK_F1: return csi("P", "\x1bOP");
    case VK_F2: return csi("Q", "\x1bOQ");
    case VK_F3: return csi("R", "\x1bOR");
    case VK_F4: return csi("S", "\x1bOS");
    case VK_F5: return tilde(15);
    case VK_F6: return tilde(17);
    case VK_F7: return tilde(18);
    case VK_F8: return tilde(19);
    case VK_F9: return tilde(20);
    case VK_F10: return tilde(21);
    case VK_F11: return tilde(23);
    case VK_F12: return tilde(24);
    case VK_BACK: return ctrl ? "\x08" : (alt ? "\x1b\x7f" : "\x7f");
    case VK_TAB:
      if (shift) return "\x1b[Z";
      break;
    case VK_SPACE:
      if (ctrl && !altGr) return std::string(1, '\0');
      break;
    default: break;
  }
  if (ch == 0) return "";
  std::string out;
  if (alt && !altGr) out += '\x1b';
  if (ch >= 0xD800 && ch <= 0xDBFF) {
    highSurrogate = ch;
    return "";
  }
  if (ch >= 0xDC00 && ch <= 0xDFFF) {
    if (!highSurrogate) return "";
    const char32_t c = 0x10000 + ((static_cast<char32_t>(highSurrogate) - 0xD800) << 10) + (ch - 0xDC00);
    highSurrogate = 0;
    appendUtf8(out, c);
    return out;
  }
  appendUtf8(out, ch);
  return out;
}

}  // namespace console

Result<std::size_t> readInput(int fd, char* buf, std::size_t n, const Cancel& cancel) {
  if (cancel.cancelled()) return fail(ErrCancelled);
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::New("read input: bad file descriptor"));
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode) && !(mode & ENABLE_LINE_INPUT)) return readConsoleKeys(h, buf, n, cancel);
  return readerFor(h).read(buf, n, cancel);
}

Error writeAll(int fd, const void* data, std::size_t n) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Error::New("write: bad file descriptor");
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD w = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20));
    if (!::WriteFile(h, p, chunk, &w, nullptr)) return Error::New("write: " + systemError(::GetLastError()));
    p += w;
    n -= w;
  }
  return {};
}

}  // namespace ovra::term
