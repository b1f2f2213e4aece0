// The connection under every request and channel to the service: name resolution, TCP, a tunnel
// through the HTTP proxy that the proxy variables name (CONNECT, with Basic credentials), and TLS
// with the peer's certificate and name verified.
//
// Internal to src/client: only the REST client, the channel and this layer's own .cpp include it,
// since the Boost headers it pulls in are heavy to compile.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/error.h"

namespace ovra::client::transport {

using PlainStream = boost::beast::tcp_stream;
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Target {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
};

// A connected stream: `tls` for TLS targets, else `plain`.
struct Connection {
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // must outlive `tls`
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TLSStream> tls;
};

// Connects to the target, through the proxy that proxyFor() picks for it. Blocks; no time limit
// of its own. Errors read like "dial tcp HOST:PORT: connect: connection refused",
// "proxy http://P:3128 refused CONNECT to HOST:PORT: 407 Proxy Authentication Required" or
// "tls handshake with HOST: certificate verify failed: ..."; callers add what they were doing.
Result<Connection> connect(boost::asio::io_context& ioc, const Target& target, bool noDelay);

// Trusted roots from SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's. Built on first
// use and kept while those variables stay the same, so commands that never use TLS never pay for
// it and one run sets it up once.
Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext();

}  // namespace ovra::client::transport
