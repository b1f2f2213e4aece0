// Login sessions and the tokens they issue: the browser page, its approval, polling.
#include "devserver/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/quote.h"
#include "base/text.h"
#include "devserver/fsutil.h"
#include "devserver/supervisor.h"
#include "devserver/host_check.h"
#include "devserver/peer_uid.h"
#include "devserver/service_internal.h"

extern char** environ;

namespace ovra::devserver {

namespace {

// pending login sessions allowed at once; a new one beyond this gets 503.
constexpr size_t kMaxLoginSessions = 1000;

// A session older than this is expired: refused by polls and purged when a new session is made.
constexpr auto kLoginLifetime = std::chrono::minutes(10);

// Escapes the five characters that can end or change a quoted HTML attribute or element: a"b
// becomes a&quot;b.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether the request came over loopback from the user running the service. Anybody on the
// machine can reach a loopback port, and a token runs commands as that user.
bool fromServingUser(const HttpRequest& req) {
  // A zero loopback peer port means the request is not treated as loopback.
  if (req.loopbackPeerPort == 0) return false;
  auto uid = loopbackPeerUid(req.localPort, req.loopbackPeerPort);
  return uid && *uid == ::geteuid();
}

// "scheme://host[:port]" of a URL, and its host and port parts.
struct Origin {
  std::string scheme, host, port;
};

Origin originOf(const std::string& url) {
  Origin o;
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return o;
  o.scheme = url.substr(0, sep);
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    o.host = authority.substr(0, colon);
    o.port = authority.substr(colon + 1);
  } else {
    o.host = authority;
    o.port = o.scheme == "https" ? "443" : "80";
  }
  if (o.host.starts_with('[') && o.host.ends_with(']')) o.host = o.host.substr(1, o.host.size() - 2);
  return o;
}

}  // namespace

// Unkeyed BLAKE2b of the token, in lowercase hex; only these hashes are stored.
std::string tokenHash(std::string_view token) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     nullptr, 0);
  char hex[sizeof out * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

// tokenHashes_ and tokenCreated_ are parallel and must have the same length; entry i pairs a hash
// with its creation time. The file is replaced atomically with mode 0600.
Result<void> Service::saveTokens() {
  ojson st;
  st["tokens"] = ojson::array();
  for (size_t i = 0; i < tokenHashes_.size(); ++i) {
    ojson t;
    t["hash"] = tokenHashes_[i];
    t["created_at"] = tokenCreated_[i];
    st["tokens"].push_back(std::move(t));
  }
  return writeFileAtomic(opts_.dataDir + "/tokens.json", st.dump(2) + "\n", 0600);
}

// The header must be "Bearer " followed by at least one character. The hash is computed before mu_
// is taken.
bool Service::authorized(std::string_view header) {
  constexpr std::string_view prefix = "Bearer ";
  if (header.size() <= prefix.size() || header.substr(0, prefix.size()) != prefix) return false;
  std::string h = tokenHash(header.substr(prefix.size()));
  std::lock_guard lock(mu_);
  bool found = false;
  // Every stored hash is compared, in constant time each, so timing tells nothing about which
  // (or whether one) matched.
  for (const std::string& stored : tokenHashes_) {
    if (stored.size() == h.size() && sodium_memcmp(stored.data(), h.data(), h.size()) == 0) found = true;
  }
  return found;
}

// Expired sessions are purged before the cap is checked, so only live ones count toward
// kMaxLoginSessions.
HttpResponse Service::loginSession() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(logins_, [&](const auto& kv) { return now - kv.second.created > kLoginLifetime; });
  if (logins_.size() >= kMaxLoginSessions) return errorResponse(503, "too many pending logins");
  std::string sid = randomHex(16);
  logins_[sid] = LoginSession{now, false};
  ojson out;
  out["session_id"] = sid;
  out["login_url"] = opts_.baseURL + "/login?session_id=" + sid;
  return jsonResponse(200, out);
}

// Accepts a Host that names this machine, the baseURL host or an allowed host, on the baseURL's
// port. Page POSTs carrying an Origin must match baseURL's scheme plus that Host,
// case-insensitively. Page refusals are plain text; API refusals use errorResponse.
std::optional<HttpResponse> Service::refuseForeignHost(const HttpRequest& req, bool page) {
  const Origin self = originOf(opts_.baseURL);
  std::vector<std::string> names = ownHostNames();
  names.push_back(self.host);
  names.insert(names.end(), opts_.allowedHosts.begin(), opts_.allowedHosts.end());
  std::string why;
  if (!hostAllowed(req.host, names, self.port)) {
    why = "forbidden: the Host header does not name this devserver";
  } else if (page && req.method == "POST" && req.origin && lowerASCII(*req.origin) != lowerASCII(self.scheme + "://" + req.host)) {
    // A form posted from another site's page: the browser says where it came from.
    why = "forbidden: cross-site request";
  } else {
    return std::nullopt;
  }
  if (!page) return errorResponse(403, why);
  HttpResponse r;
  r.status = 403;
  r.contentType = "text/plain; charset=utf-8";
  r.body = why + "\n";
  return r;
}

HttpResponse Service::loginPoll(const HttpRequest& req, const std::map<std::string, std::string>& query) {
  auto it = query.find("session_id");
  if (it == query.end() || it->second.empty()) return errorResponse(400, "session_id is required");
  // Automatic approval is for the serving user's own scripts: anybody else's poll waits for an
  // approval in the browser like any other.
  const bool autoApproved = opts_.autoApprove && fromServingUser(req);
  std::lock_guard lock(mu_);
  auto ls = logins_.find(it->second);
  // An expired session is erased when polled and answered like an unknown one.
  if (ls == logins_.end() || std::chrono::steady_clock::now() - ls->second.created > kLoginLifetime) {
    if (ls != logins_.end()) logins_.erase(ls);
    return errorResponse(404, "unknown or expired login session");
  }
  ojson out;
  if (!ls->second.approved && !autoApproved) {
    out["status"] = "pending";
    return jsonResponse(200, out);
  }
  // The token is returned once; only its hash and creation time are kept and saved.
  std::string token = "ovd_" + randomHex(32);
  tokenHashes_.push_back(tokenHash(token));
  tokenCreated_.push_back(nowRFC3339());
  // If saving fails, both vectors are rolled back and the session is kept, so a later poll can try
  // again.
  if (auto r = saveTokens(); !r) {
    tokenHashes_.pop_back();
    tokenCreated_.pop_back();
    return errorResponse(500, fmt::format("store token: {}", r.error()));
  }
  // A token is handed out once; the session is spent.
  logins_.erase(ls);
  out["status"] = "complete";
  out["token"] = token;
  return jsonResponse(200, out);
}

// An absent session_id becomes "" and takes the unknown-link answer.
HttpResponse Service::loginPage(const std::map<std::string, std::string>& query) {
  auto it = query.find("session_id");
  std::string sid = it == query.end() ? "" : it->second;
  bool known;
  {
    std::lock_guard lock(mu_);
    known = logins_.contains(sid);
  }
  HttpResponse r;
  r.contentType = "text/html; charset=utf-8";
  if (!known) {
    r.status = 404;
    r.body = "<!doctype html><title>ovra login</title><p>This login link is unknown or has expired. "
             "Run <code>ovra login</code> again.</p>\n";
    return r;
  }
  // The session id comes from the query string and is placed in an attribute, hence htmlEscape.
  r.body = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>ovra login</title></head>\n"
      "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">\n"
      "<h1>ovra devserver</h1>\n<p>A command-line client asks to log in to this devserver.</p>\n"
      "<form method=\"post\" action=\"/login/approve\">\n"
      "<input type=\"hidden\" name=\"session_id\" value=\"{}\">\n"
      "<button type=\"submit\">Approve login</button>\n</form>\n</body></html>\n",
      htmlEscape(sid));
  // Keeps the approval page, which carries the session id, out of caches.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

HttpResponse Service::loginApprove(const HttpRequest& req) {
  HttpResponse r;
  r.contentType = "text/html; charset=utf-8";
  // Any local user can reach a loopback port and could approve a login session of their own: only
  // the user running the service may approve, since a token runs commands as that user.
  if (req.loopbackPeerPort != 0) {
    auto uid = loopbackPeerUid(req.localPort, req.loopbackPeerPort);
    if (!uid || *uid != ::geteuid()) {
      r.status = 403;
      r.body = "<!doctype html><title>ovra login</title><p>Only the user running ovra-devserver can approve "
               "logins.</p>\n";
      return r;
    }
  }
  // Approval only marks the session; the token is minted by the client's next loginPoll.
  bool ok = true;
  auto form = parseQuery(req.body, ok);
  auto it = form.find("session_id");
  std::lock_guard lock(mu_);
  // A form that fails to parse is treated like an unknown session.
  auto ls = ok && it != form.end() ? logins_.find(it->second) : logins_.end();
  if (ls == logins_.end()) {
    r.status = 404;
    r.body = "<!doctype html><title>ovra login</title><p>This login link is unknown or has expired.</p>\n";
    return r;
  }
  ls->second.approved = true;
  r.body = "<!doctype html><title>ovra login</title><p>Login approved. You can close this window and "
           "return to the terminal.</p>\n";
  return r;
}

}  // namespace ovra::devserver
