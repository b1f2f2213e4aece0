/*
 * Implements the POSIX cancellation signal as a self-pipe. cancel() sets an atomic flag and writes
 * one byte, which makes the read end readable and wakes any poll that watches fd(). readInput
 * polls its descriptor together with that end and reads only once input is reported.
 */
#include "term/cancel.h"
#include "base/os.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ovra::term {

const Error ErrCancelled = Error::New("cancelled");

Cancel::Cancel() {
  // If the pipe cannot be made, both ends become -1. cancel() then only sets the flag, and
  // readInput polls the input alone.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Cancel::~Cancel() {
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void Cancel::cancel() {
  if (flag_.exchange(true)) return;
  if (pipe_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto r = ::write(pipe_[1], &b, 1);
  }
}

Result<std::size_t> readInput(int fd, char* buf, std::size_t n, const Cancel& cancel) {
  for (;;) {
    if (cancel.cancelled()) return fail(ErrCancelled);
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    int r = ::poll(fds, cancel.fd() >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read input", "", errno));
    }
    // Cancellation is checked before input, so a cancel arriving together with data wins and the
    // data stays unread for the next call.
    if (fds[1].revents) return fail(ErrCancelled);
    if (fds[0].revents & POLLNVAL) return fail(osError("read input", "", EBADF));
    if (!fds[0].revents) continue;
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(osError("read input", "", errno));
  }
}

Error writeAll(int fd, const void* data, std::size_t n) {
  return ovra::writeAll(fd, std::string_view(static_cast<const char*>(data), n), "");
}

}  // namespace ovra::term
