#include "term/terminal.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
termios armedRaw{};

constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                 SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};
struct sigaction previous[sizeof(kFatalSignals) / sizeof(int)];

void restoreArmed() {
  if (armed.exchange(false)) ::tcsetattr(armedFd, TCSANOW, &armedMode);
}

void onFatalSignal(int sig) {
  // A handler of the program's own may run after this one and return to interrupted code.
  const int savedErrno = errno;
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
  errno = savedErrno;
}

// Stopped from outside (kill -TSTP, or SIGTTIN/SIGTTOU of a job in the background), the process
// hands the terminal back as it found it; continued, it takes raw mode again (SIGCONT), so that
// after `fg` the session does not run in cooked mode with the local echo on top of the remote one.
// Only a foreground process touches the terminal: in the background the shell owns its mode.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction previousStop[std::size(kStopSignals)];
struct sigaction previousCont;

bool inForeground() { return ::tcgetpgrp(armedFd) == ::getpgrp(); }

void onStopSignal(int sig) {
  const int savedErrno = errno;
  if (armed.load() && inForeground()) ::tcsetattr(armedFd, TCSANOW, &armedMode);
  // Stop the way the signal would have stopped us: its default action, raised while it is still
  // blocked here and let through by the unblock, which returns once the process is continued.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction mine {};
  ::sigaction(sig, &dfl, &mine);
  sigset_t only, old;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, &old);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(sig, &mine, nullptr);
  errno = savedErrno;
}

void onContinue(int) {
  const int savedErrno = errno;
  if (armed.load() && inForeground()) {
    ::tcsetattr(armedFd, TCSANOW, &armedRaw);
    // The window may have changed size while we were stopped.
    ::raise(SIGWINCH);
  }
  errno = savedErrno;
}

void armStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sigaddset(&sa.sa_mask, SIGCONT);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction old {};
    ::sigaction(kStopSignals[i], nullptr, &old);
    previousStop[i] = old;
    // A job started with stop signals ignored (no job control) keeps them ignored.
    if (old.sa_handler == SIG_IGN) continue;
    ::sigaction(kStopSignals[i], &sa, nullptr);
  }
  struct sigaction cont {};
  cont.sa_handler = onContinue;
  sigemptyset(&cont.sa_mask);
  cont.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &cont, &previousCont);
}

void disarmStopSignals() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &previousStop[i], nullptr);
  ::sigaction(SIGCONT, &previousCont, nullptr);
}

void arm(int fd, const termios& mode, const termios& raw) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(restoreArmed); });
  armedFd = fd;
  armedMode = mode;
  armedRaw = raw;
  armed.store(true);
  armStopSignals();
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
  disarmStopSignals();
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
  RawMode m(fd, new SavedMode{saved});
  arm(fd, saved, raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int e = errno;
    disarm();
    return fail(Error::New(errnoText(e)));
  }
  m.active_ = true;
  return m;
}

void SavedModeDeleter::operator()(SavedMode* m) const { delete m; }

void RawMode::putBack() {
  disarm();
  ::tcsetattr(fd_, TCSANOW, &saved_->mode);
}

Error RawMode::reapply() {
  if (active_) return {};
  termios raw = rawFrom(saved_->mode);
  arm(fd_, saved_->mode, raw);
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
    int e = errno;
    disarm();
    return Error::New(errnoText(e));
  }
  active_ = true;
  return {};
}

}  // namespace ovra::term
