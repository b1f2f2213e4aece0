// The parts of a service URL that a connection and its first request line need.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra::client {

struct URLParts {
  std::string scheme;      // lower case
  bool tls = false;        // https or wss
  std::string host;        // without brackets for IPv6 literals; user information dropped
  std::string port;        // as written, else 443 for https/wss and 80 for everything else
  std::string target;      // path and query as written, "/" when the path is empty; no fragment
  std::string hostHeader;  // the Host header: the host, with the port only when the URL had one
};

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]". The scheme is not checked
// beyond its syntax; callers accept the ones they serve. Errors describe what is wrong with the
// URL without repeating it.
Result<URLParts> splitURL(std::string_view url);

// Same scheme, host (in any letter case) and port, the port written or implied by the scheme.
bool sameOrigin(const URLParts& a, const URLParts& b);

// The absolute URL a reference (a redirect's Location) names, seen from `base` (RFC 3986 5.2).
// An absolute reference is returned as it stands.
std::string resolveReference(std::string_view base, std::string_view ref);

}  // namespace ovra::client
