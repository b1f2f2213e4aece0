/*
 * Parses absolute URLs into the parts a connection needs, resolves redirect references against a
 * base, and compares origins. splitURL and resolveReference share schemeLength to find the scheme.
 * resolveReference cleans the paths it builds with removeDotSegments, while splitURL leaves paths
 * as written.
 */
#include "client/url.h"
#include "base/text.h"

#include <cctype>
#include <vector>

namespace ovra::client {

namespace {

// Length of a leading "scheme:", or 0 when the text does not start with one.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return i < s.size() && s[i] == ':' ? i : 0;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  size_t i = absolute ? 1 : 0;
  bool trailingSlash = false;
  // "." is dropped and ".." drops the last kept segment (nothing at the root). A path ending in
  // either keeps a trailing slash. Example: "/a/../c/./d" leaves [c, d], giving "/c/d", and
  // "/a/b/.." gives "/a/".
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    const bool last = end == path.size();
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else if (seg == ".") {
      trailingSlash = true;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    i = end + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (trailingSlash && !r.ends_with('/')) r += '/';
  return r;
}

}  // namespace

Result<URLParts> splitURL(std::string_view url) {
  // Spaces, control characters and DEL are refused anywhere, so no CR or LF reaches the request
  // line or Host header built from these parts.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail(Error::New("invalid character in URL"));
  }
  const size_t sl = schemeLength(url);
  if (sl == 0) return fail(Error::New("missing protocol scheme"));
  URLParts u;
  u.scheme = lowerASCII(url.substr(0, sl));
  std::string_view rest = url.substr(sl + 1);
  if (!rest.starts_with("//")) return fail(Error::New("missing host"));
  rest.remove_prefix(2);
  const auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view tail = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // Everything up to the last '@' is user information and is dropped, so credentials in the URL
  // are never used.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error::New("missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return fail(Error::New("invalid text after the host"));
  } else {
    // Without brackets the last colon starts the port. "h:" leaves an empty port, which then takes
    // the scheme's default.
    const auto c = authority.rfind(':');
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    u.host = std::string(authority.substr(0, c));
  }
  if (u.host.empty()) return fail(Error::New("missing host"));
  // Five digits at most keeps stoi in range; "h:65536" passes the digit checks and is refused by
  // the 65535 test below.
  if (port.size() > 5) return fail(Error::New("invalid port"));
  for (char c : port) {
    if (c < '0' || c > '9') return fail(Error::New("invalid port"));
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return fail(Error::New("invalid port"));
  u.tls = u.scheme == "https" || u.scheme == "wss";
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  // The Host header names the port only when the URL did.
  const std::string hostName = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  u.hostHeader = port.empty() ? hostName : hostName + ":" + std::string(port);
  // An empty path becomes "/", and a bare query gets one in front, so "?q=1" gives "/?q=1".
  u.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

std::string resolveReference(std::string_view base, std::string_view ref) {
  if (schemeLength(ref) > 0) return std::string(ref);
  const size_t sl = schemeLength(base);
  const std::string_view scheme = base.substr(0, sl);  // without the colon
  // rest starts after the base's colon. authority keeps its leading "//" so the origin is rebuilt
  // by plain concatenation.
  std::string_view rest = base.substr(sl + 1);
  std::string_view authority;
  if (rest.starts_with("//")) {
    const auto end = rest.find_first_of("/?#", 2);
    authority = rest.substr(0, end);  // with the leading "//"
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find('#'));
  const std::string_view basePath = rest.substr(0, rest.find('?'));
  const std::string prefix = std::string(scheme) + ":";
  if (ref.starts_with("//")) return prefix + std::string(ref);
  const std::string origin = prefix + std::string(authority);
  if (ref.starts_with('/')) return origin + removeDotSegments(ref.substr(0, ref.find_first_of("?#"))) +
                                   std::string(ref.substr(std::min(ref.size(), ref.find_first_of("?#"))));
  // An empty or fragment-only reference gives the base without its fragment; the reference's own
  // fragment is not carried over.
  if (ref.empty() || ref.starts_with('#')) return origin + std::string(rest);
  if (ref.starts_with('?')) return origin + std::string(basePath) + std::string(ref);
  // A relative path: merged with the base's folder.
  const size_t q = std::min(ref.size(), ref.find_first_of("?#"));
  std::string merged;
  if (!authority.empty() && basePath.empty()) {
    merged = "/" + std::string(ref.substr(0, q));
  } else {
    // Otherwise the base path up to its last slash is kept. "/a/b" plus "../c/./d" merges to
    // "/a/../c/./d", and dot removal turns that into "/c/d".
    const auto slash = basePath.rfind('/');
    merged = std::string(slash == std::string_view::npos ? std::string_view() : basePath.substr(0, slash + 1)) +
             std::string(ref.substr(0, q));
  }
  return origin + removeDotSegments(merged) + std::string(ref.substr(q));
}

}  // namespace ovra::client

namespace ovra::client {

bool sameOrigin(const URLParts& a, const URLParts& b) {
  // Ports are digits only (splitURL checks); "080" and "80" are one port.
  auto portNumber = [](const std::string& p) { return p.empty() ? -1 : std::stoi(p); };
  return a.scheme == b.scheme && lowerASCII(a.host) == lowerASCII(b.host) && portNumber(a.port) == portNumber(b.port);
}

}  // namespace ovra::client
