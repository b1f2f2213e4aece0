#include "devserver/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/beast_names.h"
#include "base/quote.h"

namespace ovra::devserver {

using namespace ovra::beast_names;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 1 << 20;
// Creating an ovra carries the injected files inside the JSON body.
constexpr size_t kCreateBodyLimit = 64 << 20;
constexpr size_t kWsMessageLimit = 1 << 20;
// Messages read ahead while a channel's consumer is held back.
constexpr size_t kHeldLimit = 1 << 20;
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr const char* kServerName = "ovra-devserver";

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

bool isHttpProtocolError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

template <class Stream>
class WsSession : public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& s) : ws_(std::move(s)) {}

  void start(http::request<http::string_body> req,
             std::function<std::shared_ptr<ChannelHandler>(std::shared_ptr<Channel>)> make,
             size_t messageLimit) {
    make_ = std::move(make);
    beast::get_lowest_layer(ws_).expires_never();
    // No idle limit: a shell may sit quiet for hours, and a client that stops reading for a while
    // (output paged through less) must not lose its session.
    websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.idle_timeout = websocket::stream_base::none();
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(messageLimit ? messageLimit : kWsMessageLimit);
    ws_.auto_fragment(false);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  // Channel side; any thread.
  void enqueue(bool text, std::string msg) {
    pending_ += msg.size();
    if (pending_ > kChannelHighWater) aboveHigh_ = true;
    if (answeringClose_ == std::this_thread::get_id()) {
      // The handler answers the peer's close frame: the write starts now, and the stream sends
      // its reply to the close only once this write is done.
      queue_.emplace_back(text, std::move(msg));
      pump();
      return;
    }
    net::post(ws_.get_executor(), [self = this->shared_from_this(), text, m = std::move(msg)]() mutable {
      self->queue_.emplace_back(text, std::move(m));
      self->pump();
    });
  }
  void requestClose(uint16_t code, std::string reason) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code, r = std::move(reason)]() mutable {
      if (self->closeRequested_) return;
      self->closeRequested_ = true;
      // A close frame holds at most 123 bytes of reason.
      self->closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                                   beast::string_view(r.data(), std::min<size_t>(r.size(), 123)));
      self->pump();
    });
  }
  size_t pending() const { return pending_; }
  // Pausing takes effect at once when asked from the handler (on the strand), so no further
  // message reaches it; resuming always goes through the queue, so it never re-enters a read.
  void pauseReading(bool paused) {
    auto apply = [self = this->shared_from_this(), paused] {
      if (paused) {
        self->readPaused_ = true;
        return;
      }
      if (!self->readPaused_ || self->finished_) return;
      self->readPaused_ = false;
      self->deliverHeld();
      if (!self->readPaused_ && self->readIdle_ && !self->finished_) {
        self->readIdle_ = false;
        self->read();
      }
    };
    if (paused) {
      net::dispatch(ws_.get_executor(), std::move(apply));
    } else {
      net::post(ws_.get_executor(), std::move(apply));
    }
  }

 private:
  class ChannelImpl : public Channel {
   public:
    explicit ChannelImpl(std::weak_ptr<WsSession> s) : s_(std::move(s)) {}
    void sendText(std::string msg) override {
      with([&](WsSession& s) { s.enqueue(true, std::move(msg)); });
    }
    void sendBinary(std::string msg) override {
      with([&](WsSession& s) { s.enqueue(false, std::move(msg)); });
    }
    void close(uint16_t code, std::string reason) override {
      with([&](WsSession& s) { s.requestClose(code, std::move(reason)); });
    }
    size_t pendingBytes() const override {
      size_t n = 0;
      with([&](WsSession& s) { n = s.pending(); });
      return n;
    }
    void setReadPaused(bool paused) override {
      with([&](WsSession& s) { s.pauseReading(paused); });
    }

   private:
    // Callers run on other threads (a shell's reader, say). The reference taken here may turn out
    // to be the session's last one, and a Beast stream must only be destroyed on its own
    // executor, so the reference is always let go there.
    template <class F>
    void with(F f) const {
      auto s = s_.lock();
      if (!s) return;
      f(*s);
      auto ex = s->ws_.get_executor();
      net::post(ex, [keep = std::move(s)] {});
    }
    std::weak_ptr<WsSession> s_;
  };

  void onAccept(beast::error_code ec) {
    if (ec) return;
    auto channel = std::make_shared<ChannelImpl>(this->weak_from_this());
    handler_ = make_(channel);
    make_ = nullptr;
    if (!handler_) {
      requestClose(1011, "channel refused");
    }
    // The peer's close frame is acted on as it arrives, before the reply to it goes out, so a
    // client that has finished closing finds its session already detached.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      // Everything the peer sent before its close reaches the handler before the close does,
      // held back or not: for a stream whose end the close marks, that is the data's tail.
      while (!held_.empty() && !finished_) {
        auto [text, data] = std::move(held_.front());
        held_.pop_front();
        heldBytes_ -= data.size();
        deliver(text, std::move(data));
      }
      answeringClose_ = std::this_thread::get_id();
      notifyClosed(ws_.reason().code, reasonText());
      answeringClose_ = std::thread::id();
    });
    read();
  }

  void read() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) {
      finish(ec);
      return;
    }
    bool text = ws_.got_text();
    std::string data = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (readPaused_ || !held_.empty()) {
      // The channel goes on being read while its consumer is held back, so a close frame or a
      // client that goes away is noticed; what arrives meanwhile waits here, in order, up to a
      // bound. Past it the socket's own buffers hold the rest and its state is watched instead.
      heldBytes_ += data.size();
      held_.emplace_back(text, std::move(data));
      if (heldBytes_ < kHeldLimit) {
        read();
      } else {
        readIdle_ = true;
        // The peer watch's pending wait is what keeps an idle session alive: a reference of its
        // own would outlive a server that stops with the session idle (a leak at every exit).
        watchPeer();
      }
      return;
    }
    deliver(text, std::move(data));
    read();
  }

  void deliver(bool text, std::string data) {
    if (handler_ && !closeRequested_ && !closeNotified_) handler_->onMessage(text, std::move(data));
  }

  void deliverHeld() {
    while (!held_.empty() && !readPaused_ && !finished_) {
      auto [text, data] = std::move(held_.front());
      held_.pop_front();
      heldBytes_ -= data.size();
      deliver(text, std::move(data));
    }
  }

  // While nothing is read, a peer that went away shows only in the socket's state: a close or a
  // reset is seen there at once. A client killed while its own send buffer was full never gets to
  // send its close, but a ping written to its orphaned socket is answered with a reset.
  void watchPeer() {
    if (!probe_) probe_.emplace(ws_.get_executor());
    probe_->expires_after(std::chrono::milliseconds(100));
    probe_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_ || !self->readIdle_) return;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          info.tcpi_state != TCP_ESTABLISHED) {
        self->finish(net::error::connection_reset);
        beast::error_code ignored;
        sock.close(ignored);
        return;
      }
      if (++self->probes_ % 10 == 0) {
        self->pingDue_ = true;
        self->pump();
      }
      self->watchPeer();
    });
  }

  std::string reasonText() { return std::string(ws_.reason().reason.data(), ws_.reason().reason.size()); }

  void notifyClosed(uint16_t code, std::string reason) {
    if (closeNotified_ || !handler_) return;
    closeNotified_ = true;
    auto h = handler_;
    h->onClosed(code, std::move(reason));
  }

  void finish(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    if (ec == websocket::error::closed) {
      notifyClosed(ws_.reason().code, reasonText());
    } else {
      notifyClosed(1006, "");
    }
    queue_.clear();
    held_.clear();
    heldBytes_ = 0;
    pending_ = 0;
    if (probe_) probe_->cancel();
    handler_.reset();
  }

  void pump() {
    if (writing_ || finished_) return;
    if (!queue_.empty()) {
      writing_ = true;
      ws_.text(queue_.front().first);
      ws_.async_write(net::buffer(queue_.front().second),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
      return;
    }
    if (pingDue_ && !closeSent_) {
      pingDue_ = false;
      writing_ = true;
      ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code ec) {
        self->writing_ = false;
        if (ec) {
          self->finish(ec);
          return;
        }
        self->pump();
      });
      return;
    }
    if (closeRequested_ && !closeSent_) {
      closeSent_ = true;
      writing_ = true;
      ws_.async_close(closeReason_, [self = this->shared_from_this()](beast::error_code ec) {
        self->writing_ = false;
        // Without a read of its own pending, nothing else would notice that the channel is over.
        if (ec || self->readIdle_) self->finish(ec ? ec : beast::error_code(websocket::error::closed));
      });
    }
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      finish(ec);
      return;
    }
    pending_ -= queue_.front().second.size();
    queue_.pop_front();
    if (aboveHigh_ && pending_ < kChannelLowWater) {
      aboveHigh_ = false;
      if (handler_) handler_->onDrained();
    }
    pump();
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer rbuf_;
  std::function<std::shared_ptr<ChannelHandler>(std::shared_ptr<Channel>)> make_;
  std::shared_ptr<ChannelHandler> handler_;
  std::deque<std::pair<bool, std::string>> queue_;
  std::atomic<size_t> pending_{0};
  std::atomic<bool> aboveHigh_{false};
  bool writing_ = false;
  bool readPaused_ = false;
  bool readIdle_ = false;
  std::deque<std::pair<bool, std::string>> held_;
  size_t heldBytes_ = 0;
  std::optional<net::steady_timer> probe_;
  unsigned probes_ = 0;
  bool pingDue_ = false;
  bool closeRequested_ = false;
  bool closeSent_ = false;
  bool finished_ = false;
  bool closeNotified_ = false;
  // Set while the handler is told of the peer's close frame, on the thread telling it.
  std::atomic<std::thread::id> answeringClose_{};
  websocket::close_reason closeReason_;
};

}  // namespace

struct Server::Impl {
  Impl(Service& s, ServerOptions o) : service(s), opts(std::move(o)), acceptor(ioc) {}
  Service& service;
  ServerOptions opts;
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  UpgradeHook hook;
  std::atomic<bool> stopped{false};
  std::optional<net::steady_timer> retry;
  std::chrono::milliseconds backoff{0};

  void accept();
};

namespace {

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server::Impl& srv, Stream&& s) : srv_(srv), stream_(std::move(s)) {}

  void run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->readHeader();
      });
    } else {
      readHeader();
    }
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The parser checks Content-Length against the limit while reading the header, so the header
    // is read under the largest limit and the path's own limit applied once the target is known.
    parser_->body_limit(kCreateBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      failed(ec);
      return;
    }
    auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    bool create = req.method() == http::verb::post && (path == "/api/v1/vms" || path.ends_with("/api/v1/vms"));
    if (!create) {
      auto len = parser_->content_length();
      if (len && *len > kBodyLimit) {
        reply(errorResponse(413, "request too large"), false);
        return;
      }
      parser_->body_limit(kBodyLimit);  // still bounds a chunked body
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // libcurl asks before sending a large body and would otherwise wait a second for the answer.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return;
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void failed(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      reply(errorResponse(413, "request too large"), false);
    } else if (ec == http::error::header_limit) {
      reply(errorResponse(431, "request header too large"), false);
    } else if (isHttpProtocolError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      reply(errorResponse(400, "malformed HTTP request"), false);
    } else {
      close();
    }
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      failed(ec);
      return;
    }
    auto& req = parser_->get();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    r.host = std::string(req[http::field::host]);
    if (auto o = req.find(http::field::origin); o != req.end()) r.origin = std::string(o->value());
    {
      beast::error_code e1, e2;
      auto& sock = beast::get_lowest_layer(stream_).socket();
      auto peer = sock.remote_endpoint(e1);
      auto local = sock.local_endpoint(e2);
      if (!e1 && !e2 && peer.address().is_loopback()) {
        r.localPort = local.port();
        r.loopbackPeerPort = peer.port();
      }
    }
    if (websocket::is_upgrade(req)) {
      upgrade(std::move(r));
      return;
    }
    r.body = std::move(req.body());
    reply(srv_.service.handle(r), req.keep_alive());
  }

  void upgrade(HttpRequest r) {
    UpgradeDecision d = srv_.hook ? srv_.hook(r) : UpgradeDecision{404, "not found", nullptr};
    if (d.status != 101 || !d.make) {
      reply(errorResponse(d.status == 101 ? 500 : d.status, d.error), false);
      return;
    }
    auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_));
    ws->start(parser_->release(), std::move(d.make), d.messageLimit);
  }

  void reply(HttpResponse resp, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.status));
    res->set(http::field::server, kServerName);
    if (!resp.contentType.empty()) res->set(http::field::content_type, resp.contentType);
    for (auto& [k, v] : resp.headers) res->set(k, v);
    if (resp.status != 204 && resp.status != 304) res->body() = std::move(resp.body);
    res->keep_alive(keepAlive);
    // A 204 carries neither a body nor a Content-Length.
    if (resp.status != 204 && resp.status != 304) res->prepare_payload();
    res_ = res;
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      self->res_.reset();
      if (ec) return;
      if (keepAlive) {
        self->readHeader();
      } else {
        self->close();
      }
    });
  }

  void close() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Server::Impl& srv_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> res_;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (stopped || !acceptor.is_open()) return;
      // Out of descriptors, say: try again after a pause that grows while failures repeat, rather
      // than spinning a core on a failure that is still there.
      backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(5)),
                                                    std::chrono::seconds(1));
      if (backoff == std::chrono::milliseconds(5)) fmt::print(stderr, "ovra-devserver: accept: {}\n", ec.message());
      if (!retry) retry.emplace(ioc);
      retry->expires_after(backoff);
      retry->async_wait([this](beast::error_code e) {
        if (!e && !stopped && acceptor.is_open()) accept();
      });
      return;
    }
    backoff = std::chrono::milliseconds(0);
    if (tls) {
      std::make_shared<HttpSession<TlsStream>>(*this, TlsStream(std::move(socket), *tls))->run();
    } else {
      std::make_shared<HttpSession<PlainStream>>(*this, PlainStream(std::move(socket)))->run();
    }
    accept();
  });
}

Result<void> parseListen(std::string_view addr, ServerOptions& opts) {
  std::string_view host, port;
  if (addr.starts_with("[")) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) return fail(newError("invalid listen address {}", quote(addr)));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(newError("invalid listen address {} (want HOST:PORT)", quote(addr)));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return fail(newError("invalid port in {}", quote(addr)));
  for (char c : port) {
    if (c < '0' || c > '9') return fail(newError("invalid port in {}", quote(addr)));
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return fail(newError("invalid port in {}", quote(addr)));
  opts.host = host.empty() ? "127.0.0.1" : std::string(host);
  if (opts.host == "localhost") opts.host = "127.0.0.1";
  opts.port = static_cast<uint16_t>(p);
  return {};
}

Server::Server(Service& service, ServerOptions opts) : impl_(std::make_unique<Impl>(service, std::move(opts))) {}

Server::~Server() { stop(); }

void Server::setUpgradeHook(UpgradeHook hook) { impl_->hook = std::move(hook); }

Result<void> Server::start() {
  auto& o = impl_->opts;
  beast::error_code ec;
  auto addr = net::ip::make_address(o.host, ec);
  if (ec) return fail(newError("invalid listen host {}: {}", quote(o.host), ec.message()));
  if (!addr.is_loopback() && !o.allowRemote) {
    return fail(newError("refusing to listen on {}: not a loopback address (give --allow-remote to allow it)", o.host));
  }
  if (!o.tlsCert.empty() || !o.tlsKey.empty()) {
    if (o.tlsCert.empty() || o.tlsKey.empty()) return fail(Error::New("--tls-cert and --tls-key go together"));
    impl_->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl_->tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    ctx.use_certificate_chain_file(o.tlsCert, ec);
    if (ec) return fail(newError("load certificate {}: {}", o.tlsCert, ec.message()));
    ctx.use_private_key_file(o.tlsKey, ssl::context::pem, ec);
    if (ec) return fail(newError("load key {}: {}", o.tlsKey, ec.message()));
  }
  tcp::endpoint ep(addr, o.port);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(newError("listen on {}:{}: {}", o.host, o.port, ec.message()));
  impl_->port = acc.local_endpoint().port();
  impl_->accept();
  return {};
}

uint16_t Server::port() const { return impl_->port; }

net::io_context& Server::ioContext() { return impl_->ioc; }

std::string Server::url() const {
  const auto& o = impl_->opts;
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", host, impl_->port);
}

void Server::run() {
  // A handler that throws loses its own connection, never the service.
  auto loop = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        fmt::print(stderr, "ovra-devserver: connection failed: {}\n", e.what());
      }
    }
  };
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->opts.threads; ++i) extra.emplace_back(loop);
  loop();
  for (auto& t : extra) t.join();
}

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    if (impl_->retry) impl_->retry->cancel();
  });
  impl_->ioc.stop();
}

}  // namespace ovra::devserver
