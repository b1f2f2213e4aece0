#include "cli/proxy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
#include "cli/local_net.h"
#include "client/api.h"
#include "client/config.h"
#include "client/ws_channel.h"
#include "term/cancel.h"

namespace ovra::cli {

using localnet::Socket;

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
  term::writeAll(2, line.data(), line.size());
}

bool isExitMessage(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto type = j.find("type");
  return type != j.end() && type->is_string() && type->get<std::string>() == "exit";
}

// One forwarded connection while its two directions run.
struct Conn {
  Conn(Socket fd, client::Channel& ch) : fd(fd), ch(ch) {}
  Socket fd;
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
    auto n = localnet::readLocal(c.fd, buf.data(), buf.size(), c.ctx);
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
      localnet::waitCancel(c.ctx, -1);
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
    if (localnet::writeLocal(c.fd, m->data, c.ctx)) break;
  }
  c.ctx.cancel();
  localnet::shutdownSocket(c.fd);
}

void handleProxyConn(ProxyState& st, Socket fd) {
  struct CloseFd {
    Socket fd;
    ~CloseFd() { localnet::closeSocket(fd); }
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
void acceptLoop(const std::shared_ptr<ProxyState>& st, Socket lfd) {
  int backoffMs = 0;
  for (;;) {
    auto a = localnet::acceptLocal(lfd, st->spec.localPort, st->ctx);
    if (st->stopping || st->ctx.cancelled() || (a && a->none)) return;
    if (!a) {
      logLine("Accept error: " + a.error().message());
      // Out of descriptors, say: waiting a little lets connections end and free some, where
      // retrying at once would spin a core and flood the log.
      backoffMs = backoffMs == 0 ? kAcceptBackoffFirstMs : std::min(backoffMs * 2, kAcceptBackoffMaxMs);
      localnet::waitCancel(st->ctx, backoffMs);
      continue;
    }
    if (a->retry) continue;
    backoffMs = 0;
    const Socket cfd = a->socket;
    st->started();
    try {
      std::thread([st, cfd] {
        handleProxyConn(*st, cfd);
        st->finished();
      }).detach();
    } catch (const std::system_error& e) {
      logLine(fmt::format("Connection error: {}", e.what()));
      localnet::closeSocket(cfd);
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
  localnet::localTime(now, local);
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
  auto lfd = localnet::listenLoopback(spec->localPort);
  if (!lfd) return errorf("listen on port {}: {}", spec->localPort, lfd.error());
  // Registered before the listening line, so that a signal sent as soon as it shows is handled.
  auto signals = localnet::StopSignals::setup();
  if (!signals) {
    localnet::closeSocket(*lfd);
    return signals.error();
  }

  auto st = std::make_shared<ProxyState>();
  st->url = *url;
  st->spec = *spec;
  if (auto d = client::wsDialOptions(std::nullopt); d && d->header) st->opts.header = *d->header;
  localnet::raiseDescriptorLimit();

  term::Cancel quitWatcher;
  const std::string listening = fmt::format("Listening on port {}, forwarding to {}:{} in VM {}\n", spec->localPort,
                                            spec->remoteHost, spec->remotePort, *id);
  std::fwrite(listening.data(), 1, listening.size(), stdout);
  std::fflush(stdout);

  std::thread watcher([&] {
    if (!(*signals)->wait(quitWatcher)) return;
    term::writeAll(2, "\nShutting down...\n", 18);
    st->stopping = true;
    localnet::shutdownSocket(*lfd);
    st->cancelAll();
  });

  acceptLoop(st, *lfd);
  st->waitIdle();
  st->ctx.cancel();
  quitWatcher.cancel();
  watcher.join();
  localnet::closeSocket(*lfd);
  signals->reset();
  return {};
}

}  // namespace ovra::cli
