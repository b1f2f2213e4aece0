/*
 * Tests the Windows side: key events turned into VT bytes, URL encoding and scheme refusal for
 * ShellExecuteW, and readInput on anonymous pipes covering data, end of input, cancellation and
 * small buffers. It also checks that raw mode is refused on a pipe and that writeAll delivers
 * everything. Pipe wraps CreatePipe so the read end is a C runtime descriptor, which is what
 * readInput and RawMode take, while the test writes through the raw write handle. Pipe reads go
 * through a per-handle reader thread, so a cancelled wait and a later read can be checked
 * separately.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "term/browser.h"
#include "term/cancel.h"
#include "term/console_windows.h"
#include "term/terminal.h"

namespace ovra::term {
namespace {

// Builds a key-down event with repeat count 1 by default. keyEventBytes ignores the repeat count;
// readConsoleKeys is what applies it.
KEY_EVENT_RECORD key(WORD vk, wchar_t ch, DWORD state = 0, BOOL down = TRUE) {
  KEY_EVENT_RECORD k{};
  k.bKeyDown = down;
  k.wRepeatCount = 1;
  k.wVirtualKeyCode = vk;
  k.uChar.UnicodeChar = ch;
  k.dwControlKeyState = state;
  return k;
}

// The modifier code is 1, plus 1 for Shift, 2 for Alt and 4 for Ctrl. So Ctrl+Right gives 5, hence
// ESC [1;5C, and Alt+PageDown gives 3, hence ESC [6;3~. Escape, Return and Ctrl+letter keys fall
// through the switch and give their character unchanged.
TEST(ConsoleKeys, EventsBecomeTheBytesOfVirtualTerminalInput) {
  struct Case {
    KEY_EVENT_RECORD k;
    std::string want;
  } cases[] = {
      {key(VK_UP, 0), "\x1b[A"},
      {key(VK_LEFT, 0), "\x1b[D"},
      {key(VK_RIGHT, 0, LEFT_CTRL_PRESSED), "\x1b[1;5C"},
      {key(VK_HOME, 0, SHIFT_PRESSED), "\x1b[1;2H"},
      {key(VK_END, 0), "\x1b[F"},
      {key(VK_DELETE, 0), "\x1b[3~"},
      {key(VK_NEXT, 0, LEFT_ALT_PRESSED), "\x1b[6;3~"},
      {key(VK_F1, 0), "\x1bOP"},
      {key(VK_F5, 0), "\x1b[15~"},
      {key(VK_F12, 0), "\x1b[24~"},
      {key(VK_ESCAPE, 0x1b), "\x1b"},
      {key(VK_BACK, 0x08), "\x7f"},
      {key(VK_BACK, 0x7f, LEFT_CTRL_PRESSED), "\x08"},
      {key(VK_TAB, '\t', SHIFT_PRESSED), "\x1b[Z"},
      {key(VK_RETURN, '\r'), "\r"},
      {key('A', 'a'), "a"},
      {key('X', 'x', LEFT_ALT_PRESSED), "\x1bx"},
      {key('C', 0x03, LEFT_CTRL_PRESSED), "\x03"},
      {key('6', 0x1e, LEFT_CTRL_PRESSED | SHIFT_PRESSED), "\x1e"},
      {key(VK_OEM_6, 0x1d, LEFT_CTRL_PRESSED), "\x1d"},
      {key(VK_SPACE, ' ', LEFT_CTRL_PRESSED), std::string(1, '\0')},
      {key('Q', L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED), "@"},  // AltGr types, it is no Alt
      {key('E', 0xE9), "\xc3\xa9"},
      {key(VK_SHIFT, 0, SHIFT_PRESSED), ""},
      {key('A', 'a', 0, FALSE), ""},
  };
  // Each case starts with no pending surrogate half, so the cases cannot affect one another.
  for (const auto& c : cases) {
    wchar_t high = 0;
    EXPECT_EQ(console::keyEventBytes(c.k, high), c.want) << "vk " << c.k.wVirtualKeyCode;
  }
}

// 0xD83D is a first half, so it is kept in high and gives no bytes. 0xDE00 then completes 0x10000
// + (0x3D << 10) + 0x200 = 0x1F600, which comes out as four UTF-8 bytes, and high is cleared.
TEST(ConsoleKeys, SurrogatePairsJoinAcrossEvents) {
  wchar_t high = 0;
  EXPECT_EQ(console::keyEventBytes(key(0, 0xD83D), high), "");
  EXPECT_EQ(console::keyEventBytes(key(0, 0xDE00), high), "\xf0\x9f\x98\x80");
  EXPECT_EQ(high, 0);
  EXPECT_EQ(console::keyEventBytes(key(0, 0xDE00), high), "");  // a lone second half is dropped
}

// Only '"', blank, bytes below 0x20 and 0x7F are encoded. & ^ | < > and an existing %22 stay as
// they are, and UTF-8 bytes of 0x80 and up pass untouched.
TEST(BrowserURL, OnlyWhatACommandLineCannotCarryIsEncoded) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://a.example/login?s=1&t=2", "https://a.example/login?s=1&t=2"},
      {"https://a.example/p?q=\"x\"", "https://a.example/p?q=%22x%22"},
      {"https://a.example/a b", "https://a.example/a%20b"},
      {"https://a.example/\t\x7f", "https://a.example/%09%7F"},
      {"https://a.example/%22^|<>", "https://a.example/%22^|<>"},
      {"https://a.example/\xc3\xa9", "https://a.example/\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(browserSafeURL(c.in), c.want) << c.in;
}

// The scheme is checked before ShellExecuteW is called, so a bare path or a custom scheme is
// refused without reaching the shell.
TEST(BrowserURL, OnlyWebURLsReachTheShell) {
  for (const char* url : {"file:///C:/Windows/win.ini", "C:\\Windows\\notepad.exe", "ms-settings:", "javascript:1"}) {
    EXPECT_EQ(openBrowser(url).message(), "only http and https URLs are opened") << url;
  }
}

struct Pipe {
  int readFd = -1;
  HANDLE write = nullptr;
  Pipe() {
    HANDLE r = nullptr;
    // _open_osfhandle gives r to the descriptor, so the destructor closes it with _close. readFd
    // stays -1 if CreatePipe fails.
    if (::CreatePipe(&r, &write, nullptr, 0)) readFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY);
  }
  void put(std::string_view s) {
    DWORD w = 0;
    ::WriteFile(write, s.data(), static_cast<DWORD>(s.size()), &w, nullptr);
  }
  void closeWrite() {
    ::CloseHandle(write);
    write = nullptr;
  }
  ~Pipe() {
    if (write) ::CloseHandle(write);
    if (readFd >= 0) ::_close(readFd);
  }
};

// Once the writer closes, the reader thread's ReadFile fails with a broken pipe. That failure is
// taken as end of input and reported as 0 bytes, not as an error.
TEST(ReadInput, PipeDataThenEndOfInput) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  p.put("abc");
  Cancel c;
  char buf[16];
  auto n = readInput(p.readFd, buf, sizeof buf, c);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "abc");
  p.closeWrite();
  n = readInput(p.readFd, buf, sizeof buf, c);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
}

TEST(ReadInput, CancelEndsABlockedReadAndLosesNoData) {
  Pipe p;
  ASSERT_GE(p.readFd, 0);
  Cancel c;
  char buf[16];
  Result<std::size_t> r = std::size_t{0};
  std::thread reader([&] { r = readInput(p.readFd, buf, sizeof buf, c); });
  // The cancel may land before or after the thread starts waiting; both paths return ErrCancelled.
  c.cancel();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), ErrCancelled));
  // What arrives after the cancelled wait reaches the next reader.
  p.put("late");
  Cancel fresh;
  // The cancelled call left a ReadFile in flight for this handle. Its bytes are kept by that
  // handle's reader and handed to this later call, even though it uses a different Cancel.
  auto n = readInput(p.readFd, buf, sizeof buf, fresh);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "late");
}

// Ten bytes go through a three-byte buffer. The reader keeps what did not fit and hands it out in
// later calls, for example 3, 3, 3, 1.
TEST(ReadInput, SmallBuffersTakeTheDataInTurn) {
  Pipe p;
  p.put("0123456789");
  Cancel c;
  std::string got;
  char buf[3];
  while (got.size() < 10) {
    auto n = readInput(p.readFd, buf, sizeof buf, c);
    ASSERT_TRUE(n && *n > 0);
    EXPECT_LE(*n, 3u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");
}

TEST(RawModeTest, RefusedOnAPipe) {
  Pipe p;
  // A pipe is no console, so isTerminal is false and enabling raw mode yields no value.
  EXPECT_FALSE(isTerminal(p.readFd));
  auto m = RawMode::enable(p.readFd);
  EXPECT_FALSE(m);
}

TEST(WriteAll, ReachesThePipeWhole) {
  HANDLE r = nullptr, w = nullptr;
  // The pipe is asked for 64 KiB, more than the 5000 bytes written, so writeAll can finish before
  // anything is read from r.
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 1 << 16));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY);
  const std::string data(5000, 'z');
  ASSERT_FALSE(writeAll(fd, data.data(), data.size()));
  ::_close(fd);
  // Closing fd closes the write handle it owns, so the ReadFile loop ends once the data is
  // drained.
  std::string got;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  ::CloseHandle(r);
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace ovra::term
