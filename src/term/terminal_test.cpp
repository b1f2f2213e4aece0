#include "term/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "term/cancel.h"
#include "term/resize.h"

namespace ovra::term {

// Outside the anonymous namespace, so the compiler keeps the store the leak checker looks for.
RawMode* keptByTheChild = nullptr;

namespace {

// A real pseudo-terminal pair; the tests drive the slave as the program's terminal.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  termios mode() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
};

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(Terminal, IsTerminalAndSize) {
  Pty pty;
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(isTerminal(pty.slave));
  auto size = getSize(pty.slave);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->cols, 120u);
  EXPECT_EQ(size->rows, 30u);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(isTerminal(p[0]));
  EXPECT_FALSE(getSize(p[0]).has_value());
  EXPECT_FALSE(RawMode::enable(p[0]).has_value());
  ::close(p[0]);
  ::close(p[1]);
}

TEST(RawMode, KeysArriveUnprocessedWithoutEchoAndOutputPassesAsWritten) {
  Pty pty;
  const termios before = pty.mode();
  ASSERT_TRUE(before.c_oflag & OPOST);
  {
    auto raw = RawMode::enable(pty.slave);
    ASSERT_TRUE(raw.has_value());
    const termios t = pty.mode();
    EXPECT_FALSE(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(t.c_oflag & OPOST);

    // Ctrl+C, Ctrl+Z, Ctrl+S, Ctrl+\, CR and Ctrl+^ come through as bytes, one read, no line end.
    const std::string keys = "a\x03\x1a\x13\x1c\r\x1e";
    ASSERT_EQ(::write(pty.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    std::string got;
    Cancel never;
    while (got.size() < keys.size()) {
      char buf[64];
      auto n = readInput(pty.slave, buf, sizeof buf, never);
      ASSERT_TRUE(n.has_value());
      got.append(buf, *n);
    }
    EXPECT_EQ(got, keys);
    // Nothing was echoed back to the terminal.
    ::fcntl(pty.master, F_SETFL, O_NONBLOCK);
    char echo[16];
    EXPECT_EQ(::read(pty.master, echo, sizeof echo), -1);
    // A line feed written to the terminal reaches the other side unchanged.
    ASSERT_EQ(::write(pty.slave, "a\nb", 3), 3);
    std::string shown;
    for (int i = 0; i < 100 && shown.size() < 3; ++i) {
      ssize_t n = ::read(pty.master, echo, sizeof echo);
      if (n > 0) shown.append(echo, static_cast<size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(shown, "a\nb");

    raw->restore();
    EXPECT_TRUE(sameMode(pty.mode(), before));
    ASSERT_FALSE(raw->reapply());
    EXPECT_FALSE(pty.mode().c_lflag & ICANON);
  }
  // Leaving the scope restores as well.
  EXPECT_TRUE(sameMode(pty.mode(), before));
}

// The saved mode comes back however the process ends while raw.
TEST(RawMode, RestoredWhenTheProcessEnds) {
  struct Case {
    const char* name;
    int signal;     // 0: exit(exitCode)
    int exitCode;
  };
  const Case cases[] = {
      {"exit", 0, 3},
      {"SIGTERM", SIGTERM, 0},
      {"SIGHUP", SIGHUP, 0},
      {"SIGINT", SIGINT, 0},
      {"SIGSEGV", SIGSEGV, 0},
      {"SIGABRT", SIGABRT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    const termios before = pty.mode();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto raw = RawMode::enable(pty.slave);
      if (!raw) ::_exit(99);
      // No destructor runs on these paths; held from a global, the object is not a leak either.
      keptByTheChild = new RawMode(std::move(*raw));
      if (c.signal) ::kill(::getpid(), c.signal);
      else std::exit(c.exitCode);
      ::_exit(98);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The restoring handler passes a fault on to the handler before it, here the sanitizer's,
    // which reports it and ends the process its own way (an exit or an abort, by its options).
    const bool sanitizerEnds = c.signal == SIGSEGV;
#else
    const bool sanitizerEnds = false;
#endif
    if (sanitizerEnds) {
      // Only the terminal's mode, below, is this program's doing.
    } else if (c.signal) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
    EXPECT_TRUE(sameMode(pty.mode(), before));
  }
}

TEST(RawMode, LeavesTheProgramsOwnHandlersInPlaceAfterRestore) {
  Pty pty;
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  sigemptyset(&mine.sa_mask);
  struct sigaction saved {};
  ::sigaction(SIGTERM, &mine, &saved);
  {
    auto raw = RawMode::enable(pty.slave);
    ASSERT_TRUE(raw.has_value());
  }
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  ::sigaction(SIGTERM, &saved, nullptr);
}

TEST(ReadInput, DataEndOfInputAndCancellation) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Cancel cancel;
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  char buf[16];
  auto n = readInput(p[0], buf, sizeof buf, cancel);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "abc");

  // A read waiting for input ends when cancelled.
  auto pending = std::async(std::launch::async, [&] { return readInput(p[0], buf, sizeof buf, cancel); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel.cancel();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isError(r.error(), ErrCancelled));

  Cancel other;
  ::close(p[1]);
  auto eof = readInput(p[0], buf, sizeof buf, other);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(*eof, 0u);
  ::close(p[0]);
}

TEST(ResizeSignal, CoalescesChangesEndsOnCancelAndReleases) {
  struct sigaction before {};
  ::sigaction(SIGWINCH, nullptr, &before);
  {
    auto sig = ResizeSignal::setup();
    ASSERT_TRUE(sig.has_value());
    Cancel cancel;
    ::raise(SIGWINCH);
    ::raise(SIGWINCH);
    EXPECT_TRUE((*sig)->wait(cancel));
    // Both changes were taken by one wait: the next one waits until cancelled.
    auto pending = std::async(std::launch::async, [&] { return (*sig)->wait(cancel); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    cancel.cancel();
    EXPECT_FALSE(pending.get());
  }
  struct sigaction after {};
  ::sigaction(SIGWINCH, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace ovra::term
