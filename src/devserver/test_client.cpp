/*
 * Test-side clients and an in-process server runner for the devserver. httpRequest and rawRequest
 * each open a fresh loopback connection and share readReply, which skips 1xx answers; buildRequest
 * is also used by httpsRequest. WsClient keeps its io_context, stream, buffer and at most one
 * outstanding async read in Impl, so a read that timed out is resumed, not restarted, by the next
 * call. DevServer starts the App, runs it on its own thread, and in its destructor stops it, joins
 * the thread and only then shuts it down. The TLS helpers trust only a given CA file and check the
 * name 127.0.0.1.
 */
#include "devserver/test_client.h"

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <stdexcept>

#include "base/beast_names.h"
#include "devserver/fsutil.h"
#include "testing/self_signed.h"

namespace ovra::devserver::testing {

using namespace ovra::beast_names;

// Parsing without exceptions gives a discarded value when the body is not JSON.
nlohmann::ordered_json Reply::json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

namespace {

// Lower-cased names allow case-insensitive lookup; when a header repeats, the map keeps the last
// value.
std::map<std::string, std::string> lowerCasedHeaders(const http::response<http::string_body>& res) {
  std::map<std::string, std::string> out;
  for (auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[name] = std::string(f.value());
  }
  return out;
}

// One request for 127.0.0.1 that closes its connection; a body is JSON unless a Content-Type is given.
http::request<http::string_body> buildRequest(const std::string& method, const std::string& target,
                                              const std::string& token, const std::optional<std::string>& body,
                                              const std::map<std::string, std::string>& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  // Caller headers are set after Authorization, so they can replace it.
  for (auto& [k, v] : headers) req.set(k, v);
  if (body) {
    req.body() = *body;
    // The lookup is case-sensitive: only the exact key "Content-Type" suppresses the JSON default.
    if (!headers.contains("Content-Type")) req.set(http::field::content_type, "application/json");
  }
  // The connection closes after one answer; prepare_payload then sets Content-Length from the
  // body.
  req.keep_alive(false);
  req.prepare_payload();
  return req;
}

Reply readReply(beast::tcp_stream& stream) {
  beast::flat_buffer buf;
  Reply r;
  std::optional<http::response_parser<http::string_body>> p;
  beast::error_code ec;
  for (;;) {
    // A parser handles one message, so each answer gets a fresh one, while buf is kept so bytes
    // already read for the next answer survive.
    p.emplace();
    // Bodies up to 256 MiB are accepted, and each answer has 30 s to arrive.
    p->body_limit(256 << 20);
    stream.expires_after(std::chrono::seconds(30));
    http::read(stream, buf, *p, ec);
    // Stops at an error or at the final status (200 or above); each 1xx status is recorded in
    // interim.
    if (ec || p->get().result_int() >= 200) break;
    r.interim.push_back(static_cast<int>(p->get().result_int()));
  }
  auto& parser = *p;
  if (ec) {
    // A failed read gives status -1 with the error text as the body.
    r.status = -1;
    r.body = ec.message();
    return r;
  }
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  r.headers = lowerCasedHeaders(res);
  return r;
}

}  // namespace

// One connection per call; connect and write use the throwing overloads, so a failure there throws
// instead of returning a status.
Reply httpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& token,
                  const std::optional<std::string>& body, const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::write(stream, buildRequest(method, target, token, body, headers));
  return readReply(stream);
}

// The bytes go out exactly as given, which lets tests send malformed requests.
Reply rawRequest(uint16_t port, const std::string& raw) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(stream, net::buffer(raw));
  return readReply(stream);
}

// reading is true while an async read is outstanding, done is set by its handler, and result holds
// its error code.
struct WsClient::Impl {
  net::io_context ioc;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buf;
  uint16_t closeCode = 0;
  std::string closeReason;
  bool timedOut = false;
  bool reading = false;
  bool done = false;
  beast::error_code result;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

int WsClient::connect(uint16_t port, const std::string& target, const std::string& token, std::string* body) {
  // emplace replaces any earlier stream, so a client can connect again.
  impl_->ws.emplace(impl_->ioc);
  auto& ws = *impl_->ws;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  }));
  // Incoming messages up to 64 MiB are accepted.
  ws.read_message_max(64 << 20);
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1", target, ec);
  if (ec) {
    // Ask again by hand to see the refusal's status and body.
    std::map<std::string, std::string> h = {{"Connection", "Upgrade"},
                                            {"Upgrade", "websocket"},
                                            {"Sec-WebSocket-Version", "13"},
                                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // The failed handshake hides the status, so the same upgrade is sent as a plain GET to get the
    // refusal's status and body. A 101 on the retry gives -1 because the real handshake still
    // failed.
    Reply r = httpRequest(port, "GET", target, token, std::nullopt, h);
    if (body) *body = r.body;
    return r.status == 101 ? -1 : r.status;
  }
  return 101;
}

void WsClient::sendText(const std::string& s) {
  // The frame type is set before each write because text and binary writes share one stream.
  impl_->ws->text(true);
  impl_->ws->write(net::buffer(s));
}

void WsClient::sendBinary(const std::string& s) {
  impl_->ws->binary(true);
  impl_->ws->write(net::buffer(s));
}

std::optional<WsMessage> WsClient::read(int timeoutMs) {
  auto& ws = *impl_->ws;
  impl_->timedOut = false;
  // A read that timed out stays pending and is picked up by the next call: cancelling it would
  // break the WebSocket stream.
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->done = false;
    // async_read appends to the buffer, so the previous message is dropped first.
    impl_->buf.consume(impl_->buf.size());
    ws.async_read(impl_->buf, [this](beast::error_code ec, size_t) {
      impl_->result = ec;
      impl_->done = true;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!impl_->done && std::chrono::steady_clock::now() < deadline) {
    // restart is needed because run_one_until leaves the context stopped once it runs out of work;
    // each call runs at most one handler until the deadline.
    impl_->ioc.restart();
    impl_->ioc.run_one_until(deadline);
  }
  if (!impl_->done) {
    impl_->timedOut = true;
    return std::nullopt;
  }
  impl_->reading = false;
  if (impl_->result) {
    // Only a close frame from the server sets the code and reason; other errors leave them as they
    // were (0 and empty at first).
    if (impl_->result == websocket::error::closed) {
      impl_->closeCode = ws.reason().code;
      impl_->closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    }
    return std::nullopt;
  }
  WsMessage m;
  m.text = ws.got_text();
  m.data = beast::buffers_to_string(impl_->buf.data());
  return m;
}

void WsClient::close(uint16_t code, const std::string& reason) {
  beast::error_code ec;
  websocket::close_reason cr(static_cast<websocket::close_code>(code),
                             beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
  impl_->ws->close(cr, ec);
}

uint16_t WsClient::closeCode() const { return impl_->closeCode; }
std::string WsClient::closeReason() const { return impl_->closeReason; }
bool WsClient::timedOut() const { return impl_->timedOut; }

DevServer::DevServer(std::string dataDir, bool autoApprove, int initTimeoutSeconds, ServerOptions net) {
  ServiceOptions so;
  so.dataDir = std::move(dataDir);
  so.autoApprove = autoApprove;
  so.initTimeout = std::chrono::seconds(initTimeoutSeconds);
  app_ = std::make_unique<App>(so, std::move(net));
  // A failed start throws, so no thread is started; the port is read only after start.
  if (auto r = app_->start(); !r) throw std::runtime_error(r.error().message());
  port_ = app_->server().port();
  thread_ = std::thread([this] { app_->run(); });
}

// The run loop is stopped and its thread joined before shutdown, so shutdown never overlaps run.
DevServer::~DevServer() {
  app_->stop();
  thread_.join();
  app_->shutdown();
}

std::string DevServer::login() {
  // Logging in takes two steps: create a login session, then poll it. Anything but status
  // "complete" throws with the body.
  Reply s = httpRequest(port_, "POST", "/api/v1/login/session", "", std::string());
  if (s.status != 200) throw std::runtime_error("login session: " + s.body);
  std::string sid = s.json().at("session_id").get<std::string>();
  Reply p = httpRequest(port_, "GET", "/api/v1/login/poll?session_id=" + sid);
  auto j = p.json();
  if (j.value("status", "") != "complete") throw std::runtime_error("login poll: " + p.body);
  return j.at("token").get<std::string>();
}

TlsFiles makeSelfSigned(const std::string& dir) {
  TlsFiles out{dir + "/cert.pem", dir + "/key.pem"};
  auto pem = ovra::testing::selfSignedPem("127.0.0.1", {{NID_subject_alt_name, "IP:127.0.0.1"}});
  // The temporary streams flush and close at the end of each statement, so both files are complete
  // on return.
  std::ofstream(out.cert) << pem.certPEM;
  std::ofstream(out.key) << pem.keyPEM;
  return out;
}

namespace {

net::ssl::context clientContext(const std::string& caFile) {
  // Only certificates that chain to caFile are accepted.
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(caFile);
  ctx.set_verify_mode(net::ssl::verify_peer);
  return ctx;
}

}  // namespace

Reply httpsRequest(uint16_t port, const std::string& caFile, const std::string& method, const std::string& target,
                   const std::string& token, const std::optional<std::string>& body) {
  net::io_context ioc;
  auto ctx = clientContext(caFile);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  stream.set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  stream.handshake(net::ssl::stream_base::client, ec);
  // A failed TLS handshake or read gives status -1 with the error text, matching what readReply
  // does.
  if (ec) return Reply{-1, ec.message(), {}};
  http::write(stream, buildRequest(method, target, token, body, {}));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  if (ec) return Reply{-1, ec.message(), {}};
  return Reply{static_cast<int>(res.result_int()), res.body(), lowerCasedHeaders(res)};
}

std::pair<std::string, nlohmann::ordered_json> wssExec(uint16_t port, const std::string& caFile,
                                                       const std::string& token, const std::string& vm,
                                                       const std::string& command) {
  net::io_context ioc;
  auto ctx = clientContext(caFile);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  ws.next_layer().set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  ws.next_layer().handshake(net::ssl::stream_base::client, ec);
  // Any failed step returns an empty string and a null message.
  if (ec) return {};
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
  ws.handshake("127.0.0.1", "/api/v1/vms/" + vm + "/shell", ec);
  if (ec) return {};
  nlohmann::ordered_json init;
  init["term"] = "";
  init["cols"] = 0;
  init["rows"] = 0;
  init["command"] = command;
  init["pty"] = false;
  ws.text(true);
  ws.write(net::buffer(init.dump()));
  std::string output;
  nlohmann::ordered_json last;
  // Reads until any error, including the server's close. Binary messages are joined as output, and
  // each text message replaces last, so the final control message wins.
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) break;
    if (ws.got_text()) {
      last = nlohmann::ordered_json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    } else {
      output += beast::buffers_to_string(buf.data());
    }
  }
  return {output, last};
}

}  // namespace ovra::devserver::testing
