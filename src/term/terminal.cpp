#include "term/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace ovra::term {

struct SavedMode {
  termios mode;
};

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Result<Size> getSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail(Error::New(errnoText(errno)));
  return Size{ws.ws_col, ws.ws_row};
}

namespace {

// What the emergency paths (signal handlers, exit) need, kept where a signal handler can reach it
// without locks: the descriptor and the saved mode, published by `armed`.
std::atomic<bool> armed{false};
int armedFd = -1;
termios armedMode{};

constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                 SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};
struct sigaction previous[sizeof(kFatalSignals) / sizeof(int)];

void restoreArmed() {
  if (armed.exchange(false)) ::tcsetattr(armedFd, TCSANOW, &armedMode);
}

void onFatalSignal(int sig) {
  restoreArmed();
  // The handler was installed with SA_RESETHAND: raising again ends the process the way the
  // signal would have, or runs whatever handler the program had before, if it ignored it.
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) {
      ::sigaction(sig, &previous[i], nullptr);
      break;
    }
  }
  ::raise(sig);
}

void arm(int fd, const termios& mode) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(restoreArmed); });
  armedFd = fd;
  armedMode = mode;
  armed.store(true);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    struct sigaction old {};
    ::sigaction(kFatalSignals[i], nullptr, &old);
    // A signal the program ignores cannot end it; leave it ignored.
    if (old.sa_handler == SIG_IGN) {
      previous[i] = old;
      continue;
    }
    ::sigaction(kFatalSignals[i], &sa, &previous[i]);
  }
}

void disarm() {
  armed.store(false);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &previous[i], nullptr);
}

termios rawFrom(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // The remote terminal has already done its output processing; doing it again here would turn
  // its bare line feeds (a full-screen program's "cursor down") into carriage return + line feed.
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

}  // namespace

Result<RawMode> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(Error::New(errnoText(errno)));
  termios raw = rawFrom(saved);
  RawMode m(fd, std::make_unique<SavedMode>(saved));
  arm(fd, saved);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int e = errno;
    disarm();
    return fail(Error::New(errnoText(e)));
  }
  m.active_ = true;
  return m;
}

RawMode::RawMode(int fd, std::unique_ptr<SavedMode> saved) : fd_(fd), saved_(std::move(saved)) {}

RawMode::RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(std::move(o.saved_)), active_(o.active_) {
  o.active_ = false;
  o.moved_ = true;
}

RawMode::~RawMode() {
  if (!moved_) restore();
}

void RawMode::restore() {
  if (!active_) return;
  active_ = false;
  disarm();
  ::tcsetattr(fd_, TCSANOW, &saved_->mode);
}

Error RawMode::reapply() {
  if (active_) return {};
  termios raw = rawFrom(saved_->mode);
  arm(fd_, saved_->mode);
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
    int e = errno;
    disarm();
    return Error::New(errnoText(e));
  }
  active_ = true;
  return {};
}

}  // namespace ovra::term
