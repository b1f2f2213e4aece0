// Which HTTP proxy, if any, a connection to the service goes through. Every request and every
// channel asks here, so all commands follow the standard proxy variables the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra::client {

// An HTTP proxy named by a proxy variable.
struct ProxyServer {
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  bool hasCredentials = false;
  std::string user, password;  // percent-decoded

  // "http://host:port": how messages name the proxy. Never carries the credentials.
  std::string display() const;
  // The Proxy-Authorization value ("Basic ..."); empty without credentials.
  std::string authorization() const;
};

// Reads a proxy variable's value: "http://[user[:password]@]host[:port][/]", or the same without
// "http://". The port defaults to 80. Other schemes (https, socks) are refused: the tunnel is
// always an HTTP CONNECT over plain TCP to the proxy.
Result<ProxyServer> parseProxyURL(std::string_view value);

// Names and addresses of this machine's loopback interface: "localhost" and its subdomains,
// 127.0.0.0/8, ::1 (also in its IPv4-mapped forms). Decided on the name as written, without
// resolving it, so a name that merely resolves to 127.0.0.1 is proxied like any other.
bool isLoopbackHost(std::string_view host);

// Whether a no_proxy list exempts host:port. Entries are separated by commas (blanks around them
// ignored, letter case ignored):
//   *                      every host
//   example.com            that name and its subdomains (".example.com" and "*.example.com" too)
//   192.0.2.7, ::1         that address, when the host is written as an address
//   10.0.0.0/8, fd00::/8   addresses inside that block
//   name:port, [v6]:port   as above, for that port only
// Names are compared as written; nothing is resolved.
bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port);

// The proxy for a connection to host:port, or none for a direct connection. `tls` selects
// https_proxy (else HTTPS_PROXY) for https/wss, otherwise http_proxy (else HTTP_PROXY) is used.
// Loopback is never proxied; NO_PROXY (else no_proxy) exempts hosts. An empty variable counts as
// unset. A value that is not a usable proxy URL is an error naming the variable.
Result<std::optional<ProxyServer>> proxyFor(bool tls, std::string_view host, std::string_view port);

}  // namespace ovra::client
