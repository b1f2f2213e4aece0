#include "term/resize.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ovra::term {

namespace {

int notifyPipe[2] = {-1, -1};
struct sigaction previousWinch;
bool winchWasBlocked = false;

sigset_t winchSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGWINCH);
  return s;
}

void onWinch(int) {
  const int saved = errno;
  const char b = 1;
  // A full pipe already holds a pending notification; dropping this one loses nothing.
  [[maybe_unused]] auto r = ::write(notifyPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<ResizeSignal>> ResizeSignal::setup() {
  if (::pipe2(notifyPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(osError("setup resize signal", "", errno));
  struct sigaction sa {};
  sa.sa_handler = onWinch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &previousWinch);
  // The signal is taken only by the watcher, inside its wait: blocked in this thread and so in the
  // threads it starts next (the terminal reader among them), it never interrupts one blocked
  // elsewhere, where a deferred handler (as under TSan) might not run until that call returns.
  const sigset_t winch = winchSet();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &winch, &before);
  winchWasBlocked = sigismember(&before, SIGWINCH) == 1;
  return std::unique_ptr<ResizeSignal>(new ResizeSignal());
}

ResizeSignal::~ResizeSignal() {
  ::sigaction(SIGWINCH, &previousWinch, nullptr);
  if (!winchWasBlocked) {
    const sigset_t winch = winchSet();
    ::pthread_sigmask(SIG_UNBLOCK, &winch, nullptr);
  }
  ::close(notifyPipe[0]);
  ::close(notifyPipe[1]);
  notifyPipe[0] = notifyPipe[1] = -1;
}

bool ResizeSignal::wait(const Cancel& cancel) {
  for (;;) {
    if (cancel.cancelled()) return false;
    pollfd fds[2] = {{notifyPipe[0], POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    sigset_t open;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &open);
    sigdelset(&open, SIGWINCH);
    int r = ::ppoll(fds, 2, nullptr, &open);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents) return false;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(notifyPipe[0], buf, sizeof buf) > 0) {
      }
      return true;
    }
  }
}

}  // namespace ovra::term
