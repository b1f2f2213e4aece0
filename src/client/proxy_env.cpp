#include "client/proxy_env.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/os.h"
#include "base/quote.h"
#include "base/text.h"

namespace ovra::client {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A host as the rules compare it: lower case, no brackets, no trailing dot of a fully qualified
// name ("localhost." is localhost).
std::string normalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h = lowerASCII(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// An IP address as 16 bytes; IPv4 addresses in their IPv4-mapped IPv6 form, so 127.0.0.1 and
// ::ffff:127.0.0.1 compare equal and one block covers both spellings.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;  // written as (or mapped from) an IPv4 address
};

std::optional<Address> parseAddress(const std::string& text) {
  Address a;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, v4, 4);
    a.v4 = true;
    return a;
  }
  if (text.find('%') != std::string::npos) return std::nullopt;  // zone ids are not compared
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::memcmp(a.bytes.data(), kMapped, 12) == 0;
    return a;
  }
  return std::nullopt;
}

// The first `bits` bits of a and b agree.
bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int hi = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(Error::New("invalid escape in the credentials"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return std::atoi(std::string(p).c_str()) <= 65535;
}

// One no_proxy entry, taken apart.
struct Entry {
  std::optional<Address> addr;  // an address or a block
  int prefixBits = 128;
  std::string domain;           // otherwise a name, without leading dots
  std::string port;             // empty: any port
};

std::optional<Entry> parseEntry(std::string_view raw) {
  std::string e = lowerASCII(trimBlanks(raw));
  if (e.empty()) return std::nullopt;
  Entry out;
  std::string hostPart = e;
  if (e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string::npos) return std::nullopt;
    hostPart = e.substr(1, close - 1);
    const std::string rest = e.substr(close + 1);
    if (rest.starts_with(':')) out.port = rest.substr(1);
    else if (!rest.empty()) return std::nullopt;
  } else if (const auto slash = e.find('/'); slash != std::string::npos) {
    hostPart = e.substr(0, slash);
    const std::string bits = e.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    out.prefixBits = std::atoi(bits.c_str());
    auto a = parseAddress(hostPart);
    if (!a) return std::nullopt;
    if (a->v4) {
      if (out.prefixBits > 32) return std::nullopt;
      out.prefixBits += 96;  // the block in the mapped form
    } else if (out.prefixBits > 128) {
      return std::nullopt;
    }
    out.addr = a;
    return out;
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    const auto colon = e.find(':');
    hostPart = e.substr(0, colon);
    out.port = e.substr(colon + 1);
  }
  if (!out.port.empty() && !isPort(out.port)) return std::nullopt;
  if (auto a = parseAddress(hostPart)) {
    out.addr = a;
    return out;
  }
  std::string_view d = hostPart;
  if (d.starts_with("*.")) d.remove_prefix(1);
  while (d.starts_with('.')) d.remove_prefix(1);
  while (d.ends_with('.')) d.remove_suffix(1);
  if (d.empty()) return std::nullopt;
  out.domain = std::string(d);
  return out;
}

}  // namespace

std::string ProxyServer::display() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + h + ":" + port;
}

std::string ProxyServer::authorization() const {
  if (!hasCredentials) return "";
  return "Basic " + base64Encode(user + ":" + password);
}

Result<ProxyServer> parseProxyURL(std::string_view value) {
  std::string_view v = trimBlanks(value);
  if (const auto sep = v.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lowerASCII(v.substr(0, sep));
    if (scheme != "http") {
      return fail(newError("proxy scheme {} is not supported (only http:// proxies are)", quote(scheme)));
    }
    v.remove_prefix(sep + 3);
  }
  // Everything after the authority is ignored, as other tools ignore a proxy URL's path.
  std::string_view authority = v.substr(0, v.find_first_of("/?#"));
  ProxyServer p;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    auto pass = percentDecode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user) return fail(user.error());
    if (!pass) return fail(pass.error());
    p.hasCredentials = true;
    p.user = std::move(*user);
    p.password = std::move(*pass);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error::New("missing ']' in the host"));
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return fail(Error::New("unexpected text after the host"));
  } else {
    const auto colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return fail(Error::New("no host"));
  for (unsigned char c : p.host) {
    if (c <= 0x20 || c == 0x7f) return fail(Error::New("invalid character in the host"));
  }
  if (port.empty()) port = "80";
  if (!isPort(port)) return fail(Error::New("invalid port"));
  p.port = std::string(port);
  return p;
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = normalHost(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto a = parseAddress(h);
  if (!a) return false;
  if (a->v4) return a->bytes[12] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->bytes.data(), kLoopback6, 16) == 0;
}

bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  const std::string h = normalHost(host);
  const auto hostAddr = parseAddress(h);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view raw = list.substr(start, end - start);
    start = end + 1;
    if (trimBlanks(raw) == "*") return true;
    const auto e = parseEntry(raw);
    if (!e) continue;
    if (!e->port.empty() && e->port != port) continue;
    if (e->addr) {
      if (hostAddr && samePrefix(*hostAddr, *e->addr, e->prefixBits)) return true;
      continue;
    }
    if (h == e->domain || (h.size() > e->domain.size() && h.ends_with(e->domain) &&
                           h[h.size() - e->domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyServer>> proxyFor(bool tls, std::string_view host, std::string_view port) {
  if (isLoopbackHost(host)) return std::nullopt;
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  if (noProxyMatches(noProxy, host, port)) return std::nullopt;
  const char* name = tls ? "https_proxy" : "http_proxy";
  std::string value = env(name);
  if (value.empty()) {
    name = tls ? "HTTPS_PROXY" : "HTTP_PROXY";
    value = env(name);
  }
  if (value.empty()) return std::nullopt;
  auto p = parseProxyURL(value);
  // The value itself may hold a password, so the message names the variable instead.
  if (!p) return fail(errorf("invalid proxy URL in {}: {}", name, p.error()));
  return std::optional<ProxyServer>(std::move(*p));
}

}  // namespace ovra::client
