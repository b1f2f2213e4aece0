/*
 * POSIX side of the proxy's local networking. Accept, read and write each poll the socket together
 * with the cancellation's descriptor, so a cancel wakes a blocked wait, and read and write first
 * try a non-blocking call before waiting. Stop requests use a pipe: the signal handler writes one
 * byte and StopSignals::wait polls the read end. The pipe and the saved handlers are file-level
 * state, so one StopSignals is meant to exist at a time: setup before wait, and destruction puts
 * the handlers back.
 */
#include "cli/local_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fmt/format.h>

namespace ovra::cli::localnet {

namespace {

// SIGINT and SIGTERM, delivered to the shutdown watcher through a pipe. The handlers stay in place
// until the command returns, so a second Ctrl-C during the shutdown changes nothing.
int signalPipe[2] = {-1, -1};
// Filled by setup and put back by the destructor.
struct sigaction previousInt, previousTerm;

void onStopSignal(int) {
  // The interrupted code may still read errno, and the write can change it.
  const int saved = errno;
  const char b = 1;
  // The write end is non-blocking, so a full pipe makes this fail instead of hanging the handler;
  // a byte already pending still wakes the waiter.
  [[maybe_unused]] auto r = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::setup() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(osError("setup signal handling", "", errno));
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // System calls interrupted by these signals are restarted rather than failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previousInt);
  ::sigaction(SIGTERM, &sa, &previousTerm);
  return std::unique_ptr<StopSignals>(new StopSignals());
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

bool StopSignals::wait(const term::Cancel& quit) {
  for (;;) {
    // The pipe is never drained, so once a request came, every later call returns true at once.
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {quit.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Checked before the pipe, so when both are ready the quit wins and the result is false.
    if (r < 0 || fds[1].revents) return false;
    if (fds[0].revents & POLLIN) return true;
  }
}

// Loopback only, so the ovra's private ports are not offered to the network.
Result<Socket> listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::New(fmt::format("listen tcp 127.0.0.1:{}: socket: {}", port, errnoText(errno))));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* step = "bind";
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    step = "listen";
    rc = ::listen(fd, SOMAXCONN);
  }
  if (rc != 0) {
    // Copied first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(Error::New(fmt::format("listen tcp 127.0.0.1:{}: {}: {}", port, step, errnoText(e))));
  }
  return fd;
}

Result<Accepted> acceptLocal(Socket listener, int port, const term::Cancel& cancel) {
  const int lfd = static_cast<int>(listener);
  pollfd fds[2] = {{lfd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
  const int r = ::poll(fds, 2, -1);
  // Looked at before the poll result, so a cancel wins even with a connection waiting.
  if (cancel.cancelled()) return Accepted{-1, true, false};
  if (r < 0) return Accepted{-1, false, true};  // EINTR
  const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (cfd >= 0) return Accepted{cfd, false, false};
  const int e = errno;
  if (cancel.cancelled()) return Accepted{-1, true, false};
  // EAGAIN and ECONNABORTED mean the connection went away between poll and accept.
  if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) return Accepted{-1, false, true};
  return fail(newError("accept tcp 127.0.0.1:{}: accept4: {}", port, errnoText(e)));
}

void waitCancel(const term::Cancel& cancel, int ms) {
  pollfd p{cancel.fd(), POLLIN, 0};
  if (ms >= 0) {
    ::poll(&p, 1, ms);
    // One bounded wait: it returns at the timeout or as soon as the cancellation fires.
    return;
  }
  while (!cancel.cancelled()) ::poll(&p, 1, -1);
}

// The read is tried before waiting: during a transfer there is nearly always something to read.
Result<std::size_t> readLocal(Socket s, char* buf, std::size_t n, const term::Cancel& cancel) {
  const int fd = static_cast<int>(s);
  for (;;) {
    if (cancel.cancelled()) return fail(term::ErrCancelled);
    // Non-blocking for this call only; 0 means the peer ended its side.
    ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("read", "", errno));
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    // Wakes on data or cancellation; the loop's top checks which.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(osError("read", "", errno));
  }
}

// MSG_NOSIGNAL: a client that went away is a failed write, not a SIGPIPE.
Error writeLocal(Socket s, std::string_view data, const term::Cancel& cancel) {
  const int fd = static_cast<int>(s);
  while (!data.empty()) {
    if (cancel.cancelled()) return term::ErrCancelled;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // A partial send keeps the rest, e.g. 10 bytes with 4 sent leaves 6 for the next round.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("write", "", errno);
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return osError("write", "", errno);
  }
  return {};
}

void shutdownSocket(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
void closeSocket(Socket s) { ::close(static_cast<int>(s)); }

void localTime(std::time_t t, std::tm& out) { ::localtime_r(&t, &out); }

// The soft limit, often 1024, is raised to the hard one.
void raiseDescriptorLimit() {
  rlimit lim{};
  // Nothing changes when the query fails or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace ovra::cli::localnet
