/*
 * Runs a client WebSocket channel over the transport layer. dial connects, sets the stream's
 * options and upgrades on the calling thread, then starts one io thread that owns the stream. Each
 * later call posts its work to that thread, and all but drop block on a promise for the result, so
 * Impl's stream state is touched only there. Writes and close frames queue in Impl::queue and pump
 * issues them one at a time. readMu serializes reads, statusMu guards the close status, and the
 * destructor tears down and joins.
 */
#include "client/ws_channel.h"

#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/beast_names.h"
#include "base/quote.h"
#include "client/transport.h"
#include "client/url.h"

namespace ovra::client {

using namespace ovra::beast_names;

const Error ErrChannelClosed = Error::New("use of closed channel");
const Error ErrClosedByPeer = Error::New("channel closed by peer");

namespace {

std::string ecText(const error_code& ec) { return ec.message(); }

using PlainWS = websocket::stream<beast::tcp_stream>;
using TLSWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Only ws and wss are accepted. splitURL's error is wrapped with the quoted URL, e.g. "malformed
// channel URL ...: invalid port".
Result<WSURL> parseWSURL(std::string_view url) {
  auto parts = splitURL(url);
  if (!parts) return fail(errorf("malformed channel URL {}: {}", quote(url), parts.error()));
  if (parts->scheme != "ws" && parts->scheme != "wss") {
    return fail(newError("unsupported channel URL scheme {}", quote(parts->scheme)));
  }
  WSURL u;
  u.tls = parts->tls;
  u.host = std::move(parts->host);
  u.port = std::move(parts->port);
  u.target = std::move(parts->target);
  u.hostHeader = std::move(parts->hostHeader);
  return u;
}

// Handlers capture the Impl by plain pointer: the Channel joins the io thread before the Impl goes.
struct Channel::Impl {
  net::io_context ioc{1};
  // Keeps ioc.run() from returning while nothing is pending; the destructor resets it after
  // posting its final handler.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<ssl::context> tlsCtx;  // outlives the stream that uses it
  // Holds monostate until dial stores the upgraded stream, and withStream does nothing in that
  // state.
  std::variant<std::monostate, std::unique_ptr<PlainWS>, std::unique_ptr<TLSWS>> ws;

  // Only touched on the io thread.
  beast::flat_buffer readBuf;
  struct Pending {
    enum Kind { Text, Binary, Close, HalfClose } kind;
    // Views the caller's bytes, which stay valid because the caller blocks until done is set.
    std::string_view data;
    websocket::close_reason reason;
    // The caller's promise, set when its entry leaves the queue. It is null only for the close
    // that tooBig starts.
    std::promise<Error>* done;
  };
  std::deque<Pending> queue;
  // True while a write or close is in flight, since the stream allows one write at a time.
  bool writing = false;
  bool dead = false;
  bool readFailed = false;
  // Set by the first close or half-close that is sent. Later ones are answered with
  // ErrChannelClosed without being written.
  bool closeSent = false;
  std::size_t readLimit = 32768;
  std::unique_ptr<net::steady_timer> closeTimer;

  std::mutex readMu;  // one read at a time, as the stream requires
  mutable std::mutex statusMu;
  std::optional<CloseStatus> status;

  template <class F>
  void withStream(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWS>>(&ws)) f(**p);
    else if (auto* t = std::get_if<std::unique_ptr<TLSWS>>(&ws)) f(**t);
  }

  void start() {
    work.emplace(ioc.get_executor());
    thread = std::thread([this] { ioc.run(); });
  }

  // Runs on the io thread.
  void teardown() {
    // Idempotent, because the timer, read failures, close completion, drop and the destructor may
    // all reach it.
    if (dead) return;
    dead = true;
    if (closeTimer) closeTimer->cancel();
    withStream([](auto& s) {
      error_code ec;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(s).socket().close(ec);
    });
  }

  void recordClose() {
    withStream([this](auto& s) {
      const auto& r = s.reason();
      std::lock_guard l(statusMu);
      // Records the peer's status, or 1005 (no status received, RFC 6455) when its close frame
      // carried none.
      status = CloseStatus{static_cast<std::uint16_t>(r.code == websocket::close_code::none ? 1005 : r.code),
                           std::string(r.reason.data(), r.reason.size())};
    });
  }

  // Reads the next message piece by piece so that one longer than the limit is refused as soon
  // as it exceeds it, without buffering the rest.
  void readStep(std::promise<Result<Message>>* p) {
    withStream([&](auto& s) {
      // room is one byte over the limit, so a message of exactly readLimit bytes is accepted and
      // one more byte trips tooBig. With readLimit 32768 the first read asks for up to 32769
      // bytes.
      const std::size_t room = readLimit + 1 - readBuf.size();
      s.async_read_some(readBuf, std::min<std::size_t>(room, 64 * 1024),
                        [this, p, &s](error_code ec, std::size_t) {
                          if (ec) return readFailure(ec, p);
                          if (readBuf.size() > readLimit) return tooBig(p);
                          if (!s.is_message_done()) return readStep(p);
                          Message m;
                          m.kind = s.got_text() ? MessageKind::Text : MessageKind::Binary;
                          m.data = beast::buffers_to_string(readBuf.data());
                          readBuf.clear();
                          p->set_value(std::move(m));
                        });
    });
  }

  void readFailure(error_code ec, std::promise<Result<Message>>* p) {
    readFailed = true;
    // On a peer's close frame, its status is recorded before teardown, because it lives in the
    // stream. The error built from it wraps ErrClosedByPeer.
    if (ec == websocket::error::closed) {
      recordClose();
      teardown();
      CloseStatus st;
      {
        std::lock_guard l(statusMu);
        st = *status;
      }
      p->set_value(fail(Error::Wrapping(fmt::format("channel closed by peer: status {}, reason {}", st.code, quote(st.reason)),
                                        ErrClosedByPeer)));
      return;
    }
    // If the channel was already torn down, the failure reads as ErrChannelClosed rather than as
    // the socket error.
    const bool wasDead = dead;
    teardown();
    p->set_value(fail(wasDead ? ErrChannelClosed : Error::New("read: " + ecText(ec))));
  }

  // The peer hears why with status 1009; the read fails at once and the channel is finished.
  void tooBig(std::promise<Result<Message>>* p) {
    readFailed = true;
    readBuf.clear();
    p->set_value(fail(Error::New("read: message too big")));
    // No caller waits on this close. If the peer does not answer within five seconds, the timer
    // tears the socket down.
    startClose(websocket::close_reason(websocket::close_code::too_big), nullptr, std::chrono::seconds(5));
  }

  void startClose(websocket::close_reason cr, std::promise<Error>* done, std::chrono::milliseconds wait) {
    queue.push_back({Pending::Close, {}, cr, done});
    closeTimer = std::make_unique<net::steady_timer>(ioc, wait);
    closeTimer->async_wait([this](error_code ec) {
      if (!ec) teardown();
    });
    pump();
  }

  void pump() {
    // Each completion handler clears writing and calls pump again, so the queue drains one entry
    // at a time in order.
    if (writing || queue.empty()) return;
    if (dead) {
      while (!queue.empty()) {
        if (queue.front().done) queue.front().done->set_value(ErrChannelClosed);
        queue.pop_front();
      }
      return;
    }
    writing = true;
    Pending& p = queue.front();
    if ((p.kind == Pending::Close || p.kind == Pending::HalfClose) && closeSent) {
      Pending done = queue.front();
      queue.pop_front();
      writing = false;
      if (done.done) done.done->set_value(ErrChannelClosed);
      return pump();
    }
    if (p.kind == Pending::Close) {
      closeSent = true;
      withStream([&](auto& s) {
        s.async_close(p.reason, [this](error_code ec) {
          Pending done = queue.front();
          queue.pop_front();
          writing = false;
          // On success the stream holds the peer's answering close frame, whose status is
          // recorded.
          if (!ec) recordClose();
          teardown();
          if (done.done) done.done->set_value(ec ? Error::New("close: " + ecText(ec)) : Error());
          pump();
        });
      });
      return;
    }
    if (p.kind == Pending::HalfClose) {
      // The stream's own close would discard every message that arrives after it, so the frame
      // is written below the WebSocket layer and the stream goes on reading as before.
      closeSent = true;
      withStream([&](auto& s) {
        // next_layer is the TCP or TLS stream, so the frame closeSend built goes out byte for
        // byte, bypassing Beast's framing.
        net::async_write(s.next_layer(), net::buffer(p.data.data(), p.data.size()), [this](error_code ec, std::size_t) {
          Pending done = queue.front();
          queue.pop_front();
          writing = false;
          done.done->set_value(ec ? (dead ? ErrChannelClosed : Error::New("close: " + ecText(ec))) : Error());
          pump();
        });
      });
      return;
    }
    withStream([&](auto& s) {
      s.binary(p.kind == Pending::Binary);
      s.async_write(net::buffer(p.data.data(), p.data.size()), [this](error_code ec, std::size_t) {
        Pending done = queue.front();
        queue.pop_front();
        writing = false;
        done.done->set_value(ec ? (dead ? ErrChannelClosed : Error::New("write: " + ecText(ec))) : Error());
        pump();
      });
    });
  }
};

Channel::Channel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() {
  // Nobody waits on this channel any more, so the work still pending (the stream's own timers,
  // aborted operations) is not run: stopping here keeps destruction immediate.
  auto* impl = impl_.get();
  // Posted before the work guard is reset, so run() is still going when this runs. stop() then
  // returns it without running leftover handlers, letting join finish.
  net::post(impl->ioc, [impl] {
    impl->teardown();
    impl->ioc.stop();
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {

// The service's {"error": "..."} body of a refused upgrade, when it sent one.
std::string refusalText(const websocket::response_type& res) {
  // Example: a 403 with body {"error":"forbidden"} gives "HTTP 403: forbidden"; any other body
  // gives just "HTTP 403".
  std::string text = fmt::format("HTTP {}", res.result_int());
  try {
    auto j = nlohmann::json::parse(res.body());
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      text += ": " + j["error"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return text;
}

template <class Stream>
void configure(Stream& s, const ChannelOptions& opts) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  s.set_option(pmd);
  s.auto_fragment(false);
  s.write_buffer_bytes(64 * 1024);
  s.read_message_max(0);  // the channel enforces its own limit while reading
  auto header = opts.header;
  // The caller's headers are set after User-Agent, so one of the same name replaces it.
  s.set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
    req.set(http::field::user_agent, "ovra");
    for (const auto& [k, v] : header) req.set(k, v);
  }));
}

template <class Stream>
Error upgrade(Stream& s, const WSURL& u) {
  websocket::response_type res;
  error_code ec;
  // The asynchronous form keeps the refusing response, whose body names the service's reason.
  s.async_handshake(res, u.hostHeader, u.target, [&ec](error_code e) { ec = e; });
  // dial calls this before start(), so the handshake runs here on the calling thread. run()
  // returns once it completes, and restart() lets the io thread run the same context later.
  auto& ioc = static_cast<net::io_context&>(s.get_executor().context());
  ioc.run();
  ioc.restart();
  // An error with a status other than 101 counts as a refusal. Status 0 means no response arrived,
  // so that case falls through to a transport error.
  if (ec == websocket::error::upgrade_declined || (ec && res.result_int() != 0 && res.result_int() != 101)) {
    return Error::New("handshake refused: " + refusalText(res));
  }
  if (ec) return Error::New("handshake: " + ecText(ec));
  // Bounds the closing handshake and teardown; data transfer itself has no time limit.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(5);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
  return {};
}

}  // namespace

Result<std::unique_ptr<Channel>> Channel::dial(std::string_view url, const ChannelOptions& opts) {
  auto parsed = parseWSURL(url);
  if (!parsed) return fail(parsed.error());
  const WSURL& u = *parsed;
  auto impl = std::make_shared<Impl>();

  // The transport connects on impl->ioc, so the stream's I/O objects belong to the context the io
  // thread will run.
  auto conn = transport::connect(impl->ioc, transport::Target{u.tls, u.host, u.port}, opts.noDelay);
  if (!conn) return fail(conn.error());
  if (conn->plain) {
    auto s = std::make_unique<PlainWS>(std::move(*conn->plain));
    configure(*s, opts);
    if (Error e = upgrade(*s, u)) return fail(e);
    impl->ws = std::move(s);
  } else {
    // Impl declares tlsCtx before ws, so the TLS stream is destroyed before the context it needs.
    impl->tlsCtx = std::move(conn->tlsContext);
    auto s = std::make_unique<TLSWS>(std::move(*conn->tls));
    configure(*s, opts);
    if (Error e = upgrade(*s, u)) return fail(e);
    impl->ws = std::move(s);
  }
  impl->readLimit = opts.readLimit;
  impl->start();
  return std::unique_ptr<Channel>(new Channel(std::move(impl)));
}

Result<Message> Channel::read() {
  // Held until the result arrives, so a second reader waits instead of starting a read while one
  // is in flight.
  std::lock_guard rl(impl_->readMu);
  std::promise<Result<Message>> p;
  auto f = p.get_future();
  auto* impl = impl_.get();
  net::post(impl->ioc, [impl, &p] {
    // Once any read has failed or the channel is torn down, every later read fails with
    // ErrChannelClosed.
    if (impl->dead || impl->readFailed) {
      p.set_value(fail(ErrChannelClosed));
      return;
    }
    impl->readBuf.clear();
    impl->readStep(&p);
  });
  return f.get();
}

Error Channel::send(MessageKind kind, std::string_view data) {
  std::promise<Error> p;
  auto f = p.get_future();
  auto* impl = impl_.get();
  // data and p live on the caller's stack and stay valid because this call blocks on f.get() until
  // the entry's promise is set.
  net::post(impl->ioc, [impl, kind, data, &p] {
    impl->queue.push_back({kind == MessageKind::Text ? Impl::Pending::Text : Impl::Pending::Binary, data, {}, &p});
    impl->pump();
  });
  return f.get();
}

Error Channel::close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds wait) {
  std::promise<Error> p;
  auto f = p.get_future();
  auto* impl = impl_.get();
  // A close frame has room for 123 bytes of reason.
  std::string why(reason.substr(0, 123));
  net::post(impl->ioc, [impl, code, why, wait, &p] {
    if (impl->dead) {
      p.set_value(ErrChannelClosed);
      return;
    }
    impl->startClose(websocket::close_reason(static_cast<websocket::close_code>(code), why), &p, wait);
  });
  return f.get();
}

Error Channel::closeSend(std::uint16_t code, std::string_view reason) {
  // A client's frame: FIN and opcode 8, the masked length, the mask, the masked payload (the
  // status in network order and at most 123 bytes of reason).
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, 123));
  std::random_device rd;
  const std::uint32_t key = rd();
  std::string frame;
  frame.push_back(static_cast<char>(0x88));
  // payload is at most 125 bytes (2 of status plus 123 of reason), so its length fits the 7-bit
  // field with the mask bit set.
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(key >> (8 * i)));
  // The mask key sits at frame[2] to frame[5], and payload byte i is XORed with key byte i mod 4.
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ frame[2 + i % 4]));

  std::promise<Error> p;
  auto f = p.get_future();
  auto* impl = impl_.get();
  // frame is captured by reference; it lives until f.get() returns, which is after the write
  // completes.
  net::post(impl->ioc, [impl, &frame, &p] {
    if (impl->dead) {
      p.set_value(ErrChannelClosed);
      return;
    }
    // Shares the queue with messages, so it goes out after writes queued before it. Afterwards
    // closeSent makes a later close() answer ErrChannelClosed without sending.
    impl->queue.push_back({Impl::Pending::HalfClose, frame, {}, &p});
    impl->pump();
  });
  return f.get();
}

void Channel::drop() {
  auto* impl = impl_.get();
  // Returns at once; teardown runs later on the io thread, and pending operations then fail.
  net::post(impl->ioc, [impl] { impl->teardown(); });
}

std::optional<CloseStatus> Channel::closeStatus() const {
  // recordClose sets this on the io thread. It stays empty until a close status has been seen.
  std::lock_guard l(impl_->statusMu);
  return impl_->status;
}

}  // namespace ovra::client
