/*
 * Runs a one-client WebSocket or plain HTTP service on loopback that a test drives one blocking
 * call at a time. Each call starts one Beast asynchronous operation through Impl::step, which runs
 * the private io_context on the calling thread until that operation completes or the step timeout
 * passes. waitAccepted creates the plain or TLS stream that read, send, close and drop reach, and
 * read reports "no client" before it. The upgrade target, the lower-cased headers, the answered
 * HTTP requests and the client's close status are kept in Impl for the test to query.
 */
#include "client/ws_channel_testpeer.h"
#include "base/beast_names.h"

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "testing/self_signed.h"

namespace ovra::client::wstest {

using namespace ovra::beast_names;

TestCert makeSelfSignedCert(const std::string& dnsName) {
  // The name goes in as a DNS subject alternative name, which hostname checks match against. The
  // critical CA:TRUE constraint lets this same certificate be the trust root a client is given.
  auto pem = ovra::testing::selfSignedPem(
      dnsName, {{NID_subject_alt_name, "DNS:" + dnsName}, {NID_basic_constraints, "critical,CA:TRUE"}});
  return TestCert{std::move(pem.certPEM), std::move(pem.keyPEM)};
}

using PlainWS = websocket::stream<beast::tcp_stream>;
using TLSWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ScriptedPeer::Impl {
  Options opts;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Set only for a TLS peer, and loaded once in the constructor.
  std::unique_ptr<ssl::context> tlsCtx;
  // Only one of plain and secure is ever set, chosen by opts.tls in waitAccepted.
  std::unique_ptr<PlainWS> plain;
  std::unique_ptr<TLSWS> secure;
  std::string target;
  std::map<std::string, std::string> headers;
  beast::flat_buffer buf;
  std::optional<CloseStatus> clientClose;
  std::vector<std::string> httpRequests;
  // Index into opts.httpAnswers of the answer the next answerHttp gives.
  std::size_t nextAnswer = 0;

  template <class F>
  void withStream(F&& f) {
    // With neither stream set, f is not called at all.
    if (plain) f(*plain);
    else if (secure) f(*secure);
  }

  // The TCP socket under whichever stream exists, or nullptr before waitAccepted.
  tcp::socket* socket() {
    if (plain) return &beast::get_lowest_layer(*plain).socket();
    if (secure) return &beast::get_lowest_layer(*secure).socket();
    return nullptr;
  }

  // Runs one asynchronous step to its end, or aborts it (closing the connection) after the step
  // time limit.
  error_code step(const std::function<void(std::function<void(error_code)>)>& start) {
    std::optional<error_code> result;
    // The completion handler only records the error, so an empty result after running means the
    // operation never finished.
    start([&](error_code ec) { result = ec; });
    // A previous run left the context stopped, and it would return at once without this restart.
    ioc.restart();
    ioc.run_for(opts.stepTimeout);
    // On timeout, closing the acceptor and socket makes the pending operation complete with an
    // error, and run() drains it so no handler outlives the locals it captured. The acceptor stays
    // closed afterwards, so no later waitAccepted or answerHttp can accept a connection.
    if (!result) {
      error_code ignored;
      acceptor.close(ignored);
      if (auto* s = socket()) s->close(ignored);
      ioc.restart();
      ioc.run();
    }
    // If the drained handler did run, its error is returned; timed_out covers a handler that never
    // ran.
    return result.value_or(net::error::timed_out);
  }
};

ScriptedPeer::ScriptedPeer() : ScriptedPeer(Options{}) {}

ScriptedPeer::ScriptedPeer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  // Port 0 lets the system pick a free port, which port() reads back from the bound acceptor.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  if (impl_->opts.tls) {
    impl_->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    const auto& c = *impl_->opts.tls;
    impl_->tlsCtx->use_certificate_chain(net::buffer(c.certPEM));
    impl_->tlsCtx->use_private_key(net::buffer(c.keyPEM), ssl::context::pem);
  }
}

ScriptedPeer::~ScriptedPeer() { drop(); }

std::uint16_t ScriptedPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedPeer::url(const std::string& path, const std::string& host) const {
  return fmt::format("{}://{}:{}{}", impl_->opts.tls ? "wss" : "ws", host, port(), path);
}

bool ScriptedPeer::waitAccepted() {
  Impl& im = *impl_;
  tcp::socket sock(im.ioc);
  // step returns a nonzero error_code on failure, which tests true.
  if (im.step([&](auto done) { im.acceptor.async_accept(sock, [done](error_code ec) { done(ec); }); })) return false;
  http::request<http::string_body> req;
  auto handshake = [&](auto& ws) -> bool {
    auto& stream = ws.next_layer();
    if (im.step([&](auto done) {
          http::async_read(stream, im.buf, req, [done](error_code ec, std::size_t) { done(ec); });
        }))
      return false;
    im.target = std::string(req.target());
    // Names are lower-cased so lookups ignore case. A header that repeats keeps only its last
    // value.
    for (const auto& f : req) {
      std::string n(f.name_string());
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      im.headers[n] = std::string(f.value());
    }
    // A nonzero refuseStatus answers the upgrade request with an HTTP response and never upgrades.
    // The write's own error is ignored because the call returns false either way.
    if (im.opts.refuseStatus) {
      http::response<http::string_body> res{static_cast<http::status>(im.opts.refuseStatus), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = im.opts.refuseBody;
      res.prepare_payload();
      im.step([&](auto done) { http::async_write(stream, res, [done](error_code ec, std::size_t) { done(ec); }); });
      return false;
    }
    ws.read_message_max(im.opts.readLimit);
    // With auto-fragmenting off, each send goes out as a single frame.
    ws.auto_fragment(false);
    return !im.step([&](auto done) { ws.async_accept(req, [done](error_code ec) { done(ec); }); });
  };
  if (!im.opts.tls) {
    im.plain = std::make_unique<PlainWS>(beast::tcp_stream(std::move(sock)));
    return handshake(*im.plain);
  }
  // For TLS, the TLS handshake runs first and the upgrade request is then read through the
  // encrypted stream.
  im.secure = std::make_unique<TLSWS>(beast::tcp_stream(std::move(sock)), *im.tlsCtx);
  if (im.step([&](auto done) {
        im.secure->next_layer().async_handshake(ssl::stream_base::server, [done](error_code ec) { done(ec); });
      }))
    return false;
  return handshake(*im.secure);
}

bool ScriptedPeer::answerHttp() {
  Impl& im = *impl_;
  // Once the answers run out, it returns false without accepting a connection.
  if (im.nextAnswer >= im.opts.httpAnswers.size()) return false;
  tcp::socket sock(im.ioc);
  if (im.step([&](auto done) { im.acceptor.async_accept(sock, [done](error_code ec) { done(ec); }); })) return false;
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  if (im.step([&](auto done) { http::async_read(stream, buf, req, [done](error_code ec, std::size_t) { done(ec); }); })) {
    return false;
  }
  im.httpRequests.push_back(std::string(req.method_string()) + " " + std::string(req.target()));
  // nextAnswer advances only after a request was read, so a failed accept or read uses up no
  // answer.
  const auto& a = im.opts.httpAnswers[im.nextAnswer++];
  http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::connection, "close");
  res.body() = a.body;
  res.prepare_payload();
  error_code ec = im.step([&](auto done) { http::async_write(stream, res, [done](error_code e, std::size_t) { done(e); }); });
  error_code ignored;
  // The connection is shut down and closed whether or not the write worked, matching the "close"
  // header sent.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  return !ec;
}

std::vector<std::string> ScriptedPeer::httpRequests() const { return impl_->httpRequests; }

std::string ScriptedPeer::target() const { return impl_->target; }
std::map<std::string, std::string> ScriptedPeer::headers() const { return impl_->headers; }

Result<Message> ScriptedPeer::read() {
  Impl& im = *impl_;
  if (!im.plain && !im.secure) return fail(Error::New("no client"));
  im.buf.clear();
  bool text = false;
  error_code ec = im.step([&](auto done) {
    im.withStream([&](auto& ws) {
      // got_text is read inside the handler, where it describes the message just completed.
      ws.async_read(im.buf, [done, &ws, &text](error_code e, std::size_t) {
        text = ws.got_text();
        done(e);
      });
    });
  });
  // A client that sent its close frame and went away at once makes our answer fail; the frame it
  // sent is what the test looks at.
  bool gotClose = false;
  im.withStream([&](auto& ws) {
    // After a failed read, a close code other than none means the client's close frame arrived, so
    // that frame is kept instead of the transport error.
    if (ec && ws.reason().code != websocket::close_code::none) {
      gotClose = true;
      im.clientClose = CloseStatus{static_cast<std::uint16_t>(ws.reason().code),
                                   std::string(ws.reason().reason.data(), ws.reason().reason.size())};
    }
  });
  if (gotClose) return fail(Error::New("closed by client"));
  if (ec) return fail(Error::New("peer read: " + ec.message()));
  Message m{text ? MessageKind::Text : MessageKind::Binary, beast::buffers_to_string(im.buf.data())};
  im.buf.clear();
  return m;
}

std::optional<CloseStatus> ScriptedPeer::clientClose() const { return impl_->clientClose; }

Error ScriptedPeer::send(MessageKind kind, const std::string& data) {
  Impl& im = *impl_;
  error_code ec = im.step([&](auto done) {
    im.withStream([&](auto& ws) {
      // The text or binary choice is set on the stream before each write, so it applies per
      // message.
      ws.binary(kind == MessageKind::Binary);
      ws.async_write(net::buffer(data), [done](error_code e, std::size_t) { done(e); });
    });
  });
  return ec ? Error::New("peer send: " + ec.message()) : Error();
}

Error ScriptedPeer::close(std::uint16_t code, const std::string& reason) {
  Impl& im = *impl_;
  error_code ec = im.step([&](auto done) {
    im.withStream([&](auto& ws) {
      // Beast's close sends our close frame and completes once the client's close frame has been
      // read back.
      ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [done](error_code e) { done(e); });
    });
  });
  return ec ? Error::New("peer close: " + ec.message()) : Error();
}

void ScriptedPeer::drop() {
  error_code ec;
  // Errors are ignored. The stream objects stay in place, so any later read or send fails on the
  // closed socket.
  if (auto* s = impl_->socket()) {
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  }
}

}  // namespace ovra::client::wstest
