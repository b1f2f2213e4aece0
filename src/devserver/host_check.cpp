/*
 * Decides whether a Host header value names this devserver, and collects the names this machine
 * calls itself. hostAllowed splits the header into a name and an optional port, then canonicalises
 * the name. It accepts localhost and loopback addresses, and unbracketed names found in the given
 * list. machineNames supplies such names from gethostname and the resolver's canonical name.
 */
#include "devserver/host_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace ovra::devserver {

namespace {

std::string canonical(std::string_view name) {
  std::string out(name);
  // One final dot is dropped and ASCII letters are lowercased, so "DEVBOX.corp.example." equals
  // "devbox.corp.example"; the unsigned char cast keeps tolower defined for bytes above 0x7F.
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool loopbackName(const std::string& name, bool bracketed) {
  if (bracketed) {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, name.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (name == "localhost") return true;
  in_addr a4{};
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

bool hostAllowed(std::string_view host, const std::vector<std::string>& names, std::string_view port) {
  std::string_view name = host;
  std::string_view givenPort;
  bool hasPort = false;
  bool bracketed = false;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    // A '[' with no ']' is refused; after ']' only nothing or ":port" may follow.
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      givenPort = rest.substr(1);
      hasPort = true;
    }
    bracketed = true;
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    givenPort = host.substr(colon + 1);
    hasPort = true;
  }
  // A given port must equal port exactly, so "localhost:" fails against "8080"; with no port at
  // all, the name alone decides.
  if (name.empty() || (hasPort && givenPort != port)) return false;
  const std::string n = canonical(name);
  if (loopbackName(n, bracketed)) return true;
  if (bracketed) return false;
  // Empty list entries never match, and each entry is canonicalised on every call.
  return std::any_of(names.begin(), names.end(), [&](const std::string& k) { return !k.empty() && canonical(k) == n; });
}

std::vector<std::string> machineNames() {
  std::vector<std::string> out;
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and one byte shorter is passed, so the name stays NUL-terminated
  // even if gethostname truncates it.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return out;
  out.emplace_back(buf);
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(buf, nullptr, &hints, &res) == 0) {
    // A failed lookup just leaves the host name alone in the list.
    if (res && res->ai_canonname) out.emplace_back(res->ai_canonname);
    ::freeaddrinfo(res);
  }
  return out;
}

}  // namespace ovra::devserver
