#include "cli/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "client/api.h"
#include "client/config.h"
#include "client/ws_channel.h"
#include "term/cancel.h"

namespace ovra::cli {

namespace {

// Each read from the local connection is sent at once as one message of at most this size.
constexpr std::size_t kChunk = 32768;
// A failing accept is retried after a pause that doubles while the failures go on.
constexpr int kAcceptBackoffFirstMs = 5;
constexpr int kAcceptBackoffMaxMs = 1000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The leading decimal number of a port field: blanks skipped, a sign allowed, the rest of the
// field after the digits ignored. Only 1..65535 is a port.
std::optional<long> readPort(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && isBlank(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  long value = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i, ++digits) {
    if (value <= 65535) value = value * 10 + (field[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  if (negative) value = -value;
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitColons(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t c = s.find(':', start);
    if (c == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
}

void logLine(std::string_view message) {
  // Messages may carry the service's words (a refused channel's reason).
  const std::string line = proxyLogLine(escapeControls(message));
  term::writeAll(STDERR_FILENO, line.data(), line.size());
}

// SIGINT and SIGTERM, delivered to the shutdown watcher through a pipe. The handlers stay in place
// until the command returns, so a second Ctrl-C during the shutdown changes nothing.
int signalPipe[2] = {-1, -1};
struct sigaction previousInt, previousTerm;

void onStopSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] auto r = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> setup() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return fail(osError("setup signal handling", "", errno));
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &previousInt);
    ::sigaction(SIGTERM, &sa, &previousTerm);
    return std::unique_ptr<StopSignals>(new StopSignals());
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }
  // True once a signal came; false when `quit` fired first.
  bool wait(const term::Cancel& quit) {
    for (;;) {
      pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {quit.fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) return false;
      if (fds[0].revents & POLLIN) return true;
    }
  }

 private:
  StopSignals() = default;
};

// The local listener: loopback only, so the ovra's private ports are not offered to the network.
Result<int> listenLoopback(int port) {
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
    const int e = errno;
    ::close(fd);
    return fail(Error::New(fmt::format("listen tcp 127.0.0.1:{}: {}: {}", port, step, errnoText(e))));
  }
  return fd;
}

// Every forwarded connection holds several descriptors (the local connection, the channel's socket
// and its event loop), so the soft limit, often 1024, is raised to the hard one.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Reads what the local connection has, up to `n` bytes (0 at its end), unless `ctx` fires first.
// The read is tried before waiting: during a transfer there is nearly always something to read.
Result<std::size_t> readLocal(int fd, char* buf, std::size_t n, const term::Cancel& ctx) {
  for (;;) {
    if (ctx.cancelled()) return fail(term::ErrCancelled);
    ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("read", "", errno));
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail(osError("read", "", errno));
  }
}

// Writes all of `data` to the local connection unless `ctx` fires first. MSG_NOSIGNAL: a client
// that went away is a failed write, not a SIGPIPE.
Error writeLocal(int fd, std::string_view data, const term::Cancel& ctx) {
  while (!data.empty()) {
    if (ctx.cancelled()) return term::ErrCancelled;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return osError("write", "", errno);
    pollfd fds[2] = {{fd, POLLOUT, 0}, {ctx.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return osError("write", "", errno);
  }
  return {};
}

bool isExitMessage(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto type = j.find("type");
  return type != j.end() && type->is_string() && type->get<std::string>() == "exit";
}

// One forwarded connection while its two directions run.
struct Conn {
  Conn(int fd, client::Channel& ch) : fd(fd), ch(ch) {}
  int fd;
  client::Channel& ch;
  term::Cancel ctx;  // the connection context
  std::atomic<bool> closed{false};

  // The proxy is shutting down: every wait of this connection ends at once.
  void cancel() {
    ctx.cancel();
    ch.drop();
  }
  void closeChannel() {
    if (!closed.exchange(true)) ch.close(client::kCloseNormal, "done");
  }
};

// What the accept loop, the shutdown watcher and the connection handlers share.
struct ProxyState {
  std::string url;
  ProxySpec spec;
  client::ChannelOptions opts;
  term::Cancel ctx;  // the proxy context
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable idle;
  std::size_t active = 0;  // the wait counter: handlers started and not yet returned
  std::set<Conn*> conns;   // connections past their start, for the shutdown to cancel

  void started() {
    std::lock_guard l(mu);
    ++active;
  }
  void finished() {
    std::lock_guard l(mu);
    if (--active == 0) idle.notify_all();
  }
  void waitIdle() {
    std::unique_lock l(mu);
    idle.wait(l, [this] { return active == 0; });
  }
  // False once the proxy is shutting down.
  bool enroll(Conn* c) {
    std::lock_guard l(mu);
    if (ctx.cancelled()) return false;
    conns.insert(c);
    return true;
  }
  void withdraw(Conn* c) {
    std::lock_guard l(mu);
    conns.erase(c);
  }
  void cancelAll() {
    std::lock_guard l(mu);
    ctx.cancel();
    for (Conn* c : conns) c->cancel();
  }
};

// Local to channel. When the local client ends its sending side, reading stops but the
// connection stays: the reply may still be on its way. The service hears of the end through an
// empty message, so that it can end its own connection's sending side in turn; without that, a
// client that closed its connection altogether would be carried on until the target spoke again.
void localToChannel(Conn& c) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = readLocal(c.fd, buf.data(), buf.size(), c.ctx);
    if (!n) {
      if (isError(n.error(), term::ErrCancelled)) return;
      break;
    }
    if (*n == 0) {
      if (c.ctx.cancelled()) return;  // the other direction ended and shut the connection
      if (c.ch.sendBinary("")) {
        c.ctx.cancel();
        c.ch.drop();
        return;
      }
      pollfd p{c.ctx.fd(), POLLIN, 0};
      while (!c.ctx.cancelled()) ::poll(&p, 1, -1);
      return;
    }
    if (c.ch.sendBinary(std::string_view(buf.data(), *n))) {
      c.ctx.cancel();
      c.ch.drop();
      return;
    }
  }
  // The local connection failed: the channel goes too, which ends the other direction's read.
  c.ctx.cancel();
  c.closeChannel();
}

// Channel to local, until the service's exit message, the channel's end or a failed local write.
void channelToLocal(Conn& c) {
  for (;;) {
    auto m = c.ch.read();
    if (!m) break;
    if (m->kind == client::MessageKind::Text) {
      if (isExitMessage(m->data)) break;
      continue;
    }
    if (writeLocal(c.fd, m->data, c.ctx)) break;
  }
  c.ctx.cancel();
  ::shutdown(c.fd, SHUT_RDWR);
}

void handleProxyConn(ProxyState& st, int fd) {
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeLocal{fd};

  if (st.ctx.cancelled()) return;
  auto ch = client::Channel::dial(st.url, st.opts);
  if (!ch) {
    logLine("WebSocket connect error: " + ch.error().message());
    return;
  }
  if (Error e = (*ch)->sendText(proxyInitMessage(st.spec.remoteHost, st.spec.remotePort))) {
    logLine("Send init error: " + e.message());
    (*ch)->drop();
    return;
  }
  Conn c(fd, **ch);
  if (!st.enroll(&c)) {
    (*ch)->drop();
    return;
  }
  std::thread local;
  try {
    local = std::thread([&c] { localToChannel(c); });
  } catch (const std::system_error& e) {
    logLine(fmt::format("Connection error: {}", e.what()));
    c.cancel();
  }
  channelToLocal(c);
  if (local.joinable()) local.join();
  c.closeChannel();
  c.ctx.cancel();
  (*ch)->drop();
  st.withdraw(&c);
}

// Accepts until the shutdown; every connection gets a handler of its own.
void acceptLoop(const std::shared_ptr<ProxyState>& st, int lfd) {
  int backoffMs = 0;
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {st->ctx.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (st->stopping || st->ctx.cancelled()) return;
    if (r < 0) continue;  // EINTR
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      const int e = errno;
      if (st->stopping || st->ctx.cancelled()) return;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
      logLine(fmt::format("Accept error: accept tcp 127.0.0.1:{}: accept4: {}", st->spec.localPort, errnoText(e)));
      // Out of descriptors, say: waiting a little lets connections end and free some, where
      // retrying at once would spin a core and flood the log.
      backoffMs = backoffMs == 0 ? kAcceptBackoffFirstMs : std::min(backoffMs * 2, kAcceptBackoffMaxMs);
      pollfd p{st->ctx.fd(), POLLIN, 0};
      ::poll(&p, 1, backoffMs);
      continue;
    }
    backoffMs = 0;
    st->started();
    try {
      std::thread([st, cfd] {
        handleProxyConn(*st, cfd);
        st->finished();
      }).detach();
    } catch (const std::system_error& e) {
      logLine(fmt::format("Connection error: {}", e.what()));
      ::close(cfd);
      st->finished();
    }
  }
}

}  // namespace

Result<ProxySpec> parseProxySpec(std::string_view spec) {
  const auto fields = splitColons(spec);
  if (fields.empty() || fields.size() > 3) {
    return fail(newError("invalid proxy spec {}, expected <port>, <local>:<remote>, or <local>:<host>:<remote>",
                         quote(spec)));
  }
  if (fields.size() == 1) {
    auto port = readPort(fields[0]);
    if (!port) return fail(newError("invalid port: {}", fields[0]));
    return ProxySpec{static_cast<int>(*port), "localhost", static_cast<std::uint32_t>(*port)};
  }
  // <local>:<remote> or <local>:<host>:<remote>, checked from left to right.
  auto local = readPort(fields.front());
  if (!local) return fail(newError("invalid local port: {}", fields.front()));
  const std::string host = fields.size() == 3 ? std::string(fields[1]) : "localhost";
  if (host.empty()) return fail(Error::New("remote host cannot be empty"));
  auto remote = readPort(fields.back());
  if (!remote) return fail(newError("invalid remote port: {}", fields.back()));
  return ProxySpec{static_cast<int>(*local), host, static_cast<std::uint32_t>(*remote)};
}

std::string proxyInitMessage(const std::string& host, std::uint32_t port) {
  return "{\"proxy_host\":" + jsonString(host) + fmt::format(",\"proxy_port\":{}}}", port);
}

std::string proxyLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  line += '\n';
  return line;
}

Error proxyVM(ProxyConfig* cfg) {
  if (cfg->Spec.empty()) {
    return Error::New("port spec is required: <port>, <local>:<remote>, or <local>:<host>:<remote>");
  }
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  auto spec = parseProxySpec(cfg->Spec);
  if (!spec) return spec.error();
  auto url = client::buildProxyWSURL(client::apiURL(), *id);
  if (!url) return wrap("build WebSocket URL", url.error());
  auto lfd = listenLoopback(spec->localPort);
  if (!lfd) return errorf("listen on port {}: {}", spec->localPort, lfd.error());
  // Registered before the listening line, so that a signal sent as soon as it shows is handled.
  auto signals = StopSignals::setup();
  if (!signals) {
    ::close(*lfd);
    return signals.error();
  }

  auto st = std::make_shared<ProxyState>();
  st->url = *url;
  st->spec = *spec;
  if (auto d = client::wsDialOptions(std::nullopt); d && d->header) st->opts.header = *d->header;
  raiseDescriptorLimit();

  term::Cancel quitWatcher;
  const std::string listening = fmt::format("Listening on port {}, forwarding to {}:{} in VM {}\n", spec->localPort,
                                            spec->remoteHost, spec->remotePort, *id);
  std::fwrite(listening.data(), 1, listening.size(), stdout);
  std::fflush(stdout);

  std::thread watcher([&] {
    if (!(*signals)->wait(quitWatcher)) return;
    term::writeAll(STDERR_FILENO, "\nShutting down...\n", 18);
    st->stopping = true;
    ::shutdown(*lfd, SHUT_RDWR);
    st->cancelAll();
  });

  acceptLoop(st, *lfd);
  st->waitIdle();
  st->ctx.cancel();
  quitWatcher.cancel();
  watcher.join();
  ::close(*lfd);
  signals->reset();
  return {};
}

}  // namespace ovra::cli
