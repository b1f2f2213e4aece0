#include "term/resize.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ovra::term {

namespace {

int notifyPipe[2] = {-1, -1};
struct sigaction previousWinch;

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
  return std::unique_ptr<ResizeSignal>(new ResizeSignal());
}

ResizeSignal::~ResizeSignal() {
  ::sigaction(SIGWINCH, &previousWinch, nullptr);
  ::close(notifyPipe[0]);
  ::close(notifyPipe[1]);
  notifyPipe[0] = notifyPipe[1] = -1;
}

bool ResizeSignal::wait(const Cancel& cancel) {
  for (;;) {
    if (cancel.cancelled()) return false;
    pollfd fds[2] = {{notifyPipe[0], POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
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
