#include "devserver/test_client.h"

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

#include "devserver/fsutil.h"

namespace ovra::devserver::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

nlohmann::ordered_json Reply::json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

namespace {

Reply readReply(beast::tcp_stream& stream) {
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 << 20);
  parser.skip(false);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(30));
  http::read(stream, buf, parser, ec);
  Reply r;
  if (ec) {
    r.status = -1;
    r.body = ec.message();
    return r;
  }
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  for (auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  return r;
}

}  // namespace

Reply httpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& token,
                  const std::optional<std::string>& body, const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  for (auto& [k, v] : headers) req.set(k, v);
  if (body) {
    req.body() = *body;
    if (!headers.contains("Content-Type")) req.set(http::field::content_type, "application/json");
  }
  req.keep_alive(false);
  req.prepare_payload();
  http::write(stream, req);
  return readReply(stream);
}

Reply rawRequest(uint16_t port, const std::string& raw) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(stream, net::buffer(raw));
  return readReply(stream);
}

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
  impl_->ws.emplace(impl_->ioc);
  auto& ws = *impl_->ws;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  }));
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
    Reply r = httpRequest(port, "GET", target, token, std::nullopt, h);
    if (body) *body = r.body;
    return r.status == 101 ? -1 : r.status;
  }
  return 101;
}

void WsClient::sendText(const std::string& s) {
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
    impl_->buf.consume(impl_->buf.size());
    ws.async_read(impl_->buf, [this](beast::error_code ec, size_t) {
      impl_->result = ec;
      impl_->done = true;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!impl_->done && std::chrono::steady_clock::now() < deadline) {
    impl_->ioc.restart();
    impl_->ioc.run_one_until(deadline);
  }
  if (!impl_->done) {
    impl_->timedOut = true;
    return std::nullopt;
  }
  impl_->reading = false;
  if (impl_->result) {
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

DevServer::DevServer(std::string dataDir, bool autoApprove, int initTimeoutSeconds) {
  ServiceOptions so;
  so.dataDir = std::move(dataDir);
  so.autoApprove = autoApprove;
  so.initTimeout = std::chrono::seconds(initTimeoutSeconds);
  so.helperDir = so.dataDir + "/bin";
  service_ = std::make_unique<Service>(so);
  if (auto r = service_->open(); !r) throw std::runtime_error(r.error().message());
  if (auto r = installOpenHelper(so.helperDir); !r) throw std::runtime_error(r.error().message());
  terminals_ = std::make_unique<Terminals>(*service_);
  server_ = std::make_unique<Server>(*service_, ServerOptions{});
  server_->setUpgradeHook(terminals_->upgradeHook());
  if (auto r = server_->start(); !r) throw std::runtime_error(r.error().message());
  service_->setBaseURL(server_->url());
  port_ = server_->port();
  thread_ = std::thread([this] { server_->run(); });
}

DevServer::~DevServer() {
  server_->stop();
  thread_.join();
  terminals_->shutdown();
  terminals_.reset();
  server_.reset();
  service_->shutdown();
}

std::string DevServer::login() {
  Reply s = httpRequest(port_, "POST", "/api/v1/login/session", "", std::string());
  if (s.status != 200) throw std::runtime_error("login session: " + s.body);
  std::string sid = s.json().at("session_id").get<std::string>();
  Reply p = httpRequest(port_, "GET", "/api/v1/login/poll?session_id=" + sid);
  auto j = p.json();
  if (j.value("status", "") != "complete") throw std::runtime_error("login poll: " + p.body);
  return j.at("token").get<std::string>();
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/ovra-devserver-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { (void)removeTree(path_); }

}  // namespace ovra::devserver::testing
