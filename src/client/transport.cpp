/*
 * Opens the byte stream beneath client requests. connect() asks proxyFor() whether a proxy
 * applies, dials TCP to the proxy or the target, and through a proxy sends CONNECT so the rest of
 * the stream reaches the target. For TLS targets it then takes the shared context from
 * tlsContext(), cached per value of SSL_CERT_FILE and SSL_CERT_DIR, and runs the handshake with
 * the target's name or address checked against the certificate.
 */
#include "client/transport.h"

#include <cstdlib>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/beast_names.h"
#include "base/os.h"
#include "client/proxy_env.h"
#include "client/tls_system.h"

namespace ovra::client::transport {

using namespace ovra::beast_names;

namespace {

// host:port, with brackets around an IPv6 literal.
std::string hostPort(const std::string& host, const std::string& port) {
  // Any colon marks an IPv6 literal. Example: "fd00::1" and "9" give "[fd00::1]:9", while "h" and
  // "80" give "h:80".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The reason in the lower-case words network tools use ("connection refused").
std::string reasonText(const error_code& ec) {
  // Codes in the system category get the platform's wording (errno text on POSIX, socket error
  // text on Windows); other categories keep Boost's message.
  if (ec.category() == boost::system::system_category()) return systemReason(ec.value());
  return ec.message();
}

Result<std::unique_ptr<PlainStream>> dialTCP(net::io_context& ioc, const std::string& host, const std::string& port,
                                             bool noDelay) {
  error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(host, port, ec);
  // Both lookup failures that mean the name does not exist read as "no such host", whatever the
  // resolver's own wording.
  if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again) {
    return fail(newError("dial tcp: lookup {}: no such host", host));
  }
  if (ec) return fail(newError("dial tcp: lookup {}: {}", host, reasonText(ec)));
  auto stream = std::make_unique<PlainStream>(ioc);
  net::connect(stream->socket(), endpoints, ec);
  if (ec) return fail(newError("dial tcp {}: connect: {}", hostPort(host, port), reasonText(ec)));
  if (noDelay) stream->socket().set_option(tcp::no_delay(true), ec);
  return stream;
}

// Asks the proxy for a tunnel to the target. Only the proxy sees the credentials.
Error tunnel(PlainStream& s, const ProxyServer& proxy, const Target& t) {
  const std::string dest = hostPort(t.host, t.port);
  std::string req = "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\nUser-Agent: ovra\r\n";
  // The credentials travel only in this CONNECT request to the proxy; the target's traffic follows
  // inside the tunnel.
  if (proxy.hasCredentials) req += "Proxy-Authorization: " + proxy.authorization() + "\r\n";
  req += "\r\n";
  error_code ec;
  net::write(s, net::buffer(req), ec);
  if (ec) return newError("proxy {}: send CONNECT: {}", proxy.display(), reasonText(ec));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a tunnel's answer has no body; a refusal's body is not needed
  // Only the status line and headers are parsed, though buf may already hold bytes past them; the
  // check at the end looks for those.
  http::read_header(s, buf, p, ec);
  if (ec == http::error::end_of_stream || ec == net::error::eof) {
    return newError("proxy {} closed the connection instead of answering CONNECT to {}", proxy.display(), dest);
  }
  if (ec) return newError("proxy {}: read answer to CONNECT: {}", proxy.display(), reasonText(ec));
  const auto& res = p.get();
  const unsigned status = res.result_int();
  if (status < 200 || status > 299) {
    auto why = res.reason();
    // An empty reason phrase falls back to the standard one, so 407 gives "Proxy Authentication
    // Required".
    if (why.empty()) why = http::obsolete_reason(res.result());
    const std::string reason(why.data(), why.size());
    return newError("proxy {} refused CONNECT to {}: {} {}", proxy.display(), dest, status, reason);
  }
  // Nothing may follow the answer before the client speaks: such bytes would be lost.
  if (buf.size() != 0) return newError("proxy {} sent data before the tunnel was used", proxy.display());
  return {};
}

// SSL_CERT_FILE replaces the system bundle and SSL_CERT_DIR (a list, colon-separated, on Windows
// semicolon-separated) the system folder; unset, the system's own roots are used.
std::shared_ptr<ssl::context> makeTLSContext(const std::string& file, const std::string& dirs) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (file.empty() && dirs.empty()) {
    loadSystemRoots(raw);
  } else {
    // With only SSL_CERT_DIR set, OpenSSL's default bundle file is still loaded; with only
    // SSL_CERT_FILE set, OpenSSL's default folder is.
    SSL_CTX_load_verify_locations(raw, file.empty() ? X509_get_default_cert_file() : file.c_str(), nullptr);
    if (dirs.empty()) {
      SSL_CTX_load_verify_locations(raw, nullptr, X509_get_default_cert_dir());
    } else {
      size_t start = 0;
      // Splits on the separator and skips empty pieces. On POSIX "/a::/b:" loads /a and then /b,
      // and the pass after a trailing separator ends the loop.
      while (start <= dirs.size()) {
        size_t end = dirs.find(kCertDirListSeparator, start);
        if (end == std::string::npos) end = dirs.size();
        if (end > start) loadCertDir(raw, dirs.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  ERR_clear_error();  // unreadable bundles are not fatal; verification decides later
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

Result<std::unique_ptr<TLSStream>> handshake(std::unique_ptr<PlainStream> plain, ssl::context& ctx,
                                             const std::string& host) {
  auto s = std::make_unique<TLSStream>(std::move(*plain), ctx);
  SSL* h = s->native_handle();
  if (isIPLiteral(host)) {
    // An IP literal is checked against the certificate's IP addresses and is not sent as SNI,
    // which carries only names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), host.c_str());
  } else {
    SSL_set_tlsext_host_name(h, host.c_str());
    // SNI lets the server pick its certificate, and SSL_set1_host makes verification require that
    // certificate to match the name.
    SSL_set1_host(h, host.c_str());
  }
  error_code ec;
  s->handshake(ssl::stream_base::client, ec);
  if (ec) {
    // The verify result separates a rejected certificate from other handshake failures, such as a
    // reset connection.
    const long verify = SSL_get_verify_result(h);
    if (verify != X509_V_OK) {
      return fail(newError("tls handshake with {}: certificate verify failed: {}", host,
                           X509_verify_cert_error_string(verify)));
    }
    return fail(newError("tls handshake with {}: {}", host, ec.message()));
  }
  return s;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> tlsContext() {
  // Never destroyed: OpenSSL cleans itself up at exit, and freeing a context after that is not
  // allowed; connections hold their own reference while they live.
  struct Cache {
    std::mutex mu;
    std::string file, dirs;
    std::shared_ptr<ssl::context> ctx;
  };
  static Cache* cache = new Cache;
  std::lock_guard l(cache->mu);
  // Both variables are read on every call, so a change between connections is seen; the context is
  // rebuilt only then.
  const std::string f = env("SSL_CERT_FILE"), d = env("SSL_CERT_DIR");
  if (!cache->ctx || f != cache->file || d != cache->dirs) {
    try {
      // If building throws, the cache keeps its previous context and variables, so the next call
      // tries again. Connections already made keep an older context alive through their
      // shared_ptr.
      cache->ctx = makeTLSContext(f, d);
    } catch (const boost::system::system_error& e) {
      return fail(newError("tls set-up: {}", e.what()));
    }
    cache->file = f;
    cache->dirs = d;
  }
  return cache->ctx;
}

Result<Connection> connect(net::io_context& ioc, const Target& t, bool noDelay) {
  auto proxy = proxyFor(t.tls, t.host, t.port);
  if (!proxy) return fail(proxy.error());
  std::unique_ptr<PlainStream> stream;
  if (*proxy) {
    const ProxyServer& ps = **proxy;
    auto s = dialTCP(ioc, ps.host, ps.port, noDelay);
    if (!s) return fail(errorf("proxy {}: {}", ps.display(), s.error()));
    if (Error e = tunnel(**s, ps, t)) return fail(e);
    stream = std::move(*s);
  } else {
    auto s = dialTCP(ioc, t.host, t.port, noDelay);
    if (!s) return fail(s.error());
    stream = std::move(*s);
  }
  Connection c;
  if (!t.tls) {
    c.plain = std::move(stream);
    return c;
  }
  auto ctx = tlsContext();
  if (!ctx) return fail(ctx.error());
  // The handshake is with t.host, not the proxy: through a tunnel it runs end to end inside the
  // CONNECT stream.
  auto s = handshake(std::move(stream), **ctx, t.host);
  if (!s) return fail(s.error());
  // Connection declares tlsContext before tls, so the stream is destroyed before the context it
  // uses.
  c.tlsContext = std::move(*ctx);
  c.tls = std::move(*s);
  return c;
}

}  // namespace ovra::client::transport
