/*
 * Implements the HTTP API's request handling and persistence: handle splits and percent-decodes
 * the target, then route checks the Host header on login paths, lets the login endpoints through
 * without a token, demands a token for everything under api/v1 and dispatches by path and method.
 * open must run before requests are served; it initialises libsodium, creates the data folders,
 * reloads the ovras and token hashes from JSON files and seeds a default image. saveState writes
 * the ovra list back in the same layout open reads. Small helpers for randomness, time stamps,
 * percent-decoding and JSON error replies are shared with other parts of the program.
 */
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

// A method the path knows but does not accept gets 405; a path no branch knows gets 404.
HttpResponse methodNotAllowed() { return errorResponse(405, "method not allowed"); }

}  // namespace

std::string randomPassword() {
  // Leaves out I, O, l, 0 and 1, which are easy to mix up when a password is read or typed.
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  // sizeof counts the terminating NUL, so subtracting one keeps it out; randombytes_uniform draws
  // each index without modulo bias.
  for (int i = 0; i < 20; ++i) out += alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
  return out;
}

// Splits on '&' and then on the first '='; a component without '=' gets an empty value, and a pair
// with an empty key (as from "a=1&&b=2") is dropped.
std::map<std::string, std::string> parseQuery(std::string_view q, bool& ok) {
  std::map<std::string, std::string> out;
  ok = true;
  size_t i = 0;
  while (i < q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    size_t eq = kv.find('=');
    auto k = percentDecode(kv.substr(0, eq), true);
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1), true);
    // One bad escape fails the whole query: ok is cleared and the pairs decoded so far are
    // returned.
    if (!k || !v) {
      ok = false;
      return out;
    }
    // emplace does not overwrite, so for "x=1&x=2" the first value, "1", is kept.
    if (!k->empty()) out.emplace(std::move(*k), std::move(*v));
    // When no '&' was found, j is the size, so this ends the loop; a trailing '&' ends it the same
    // way.
    i = j + 1;
  }
  return out;
}

HttpResponse notFoundVm(const std::string& id) {
  return errorResponse(404, fmt::format("ovra {} not found", id));
}

std::string nowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // UTC with whole seconds only, e.g. "2024-05-01T12:00:00Z", 20 characters, well within the
  // 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex writes a terminating NUL and needs room for it; the resize then drops it, so 16
  // bytes give exactly 32 characters.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.resize(bytes * 2);
  return hex;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters: for "%4" i+2 equals the size, so the input is rejected
      // rather than read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives hi 2 and lo 15, so 47, a '/'; in a path this lands inside one segment and does
      // not split it.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ojson errorBody(std::string_view text) {
  ojson j;
  j["error"] = std::string(text);
  return j;
}

HttpResponse jsonResponse(int status, const ojson& body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  // The replace handler turns invalid UTF-8 in strings into replacement characters, so a stray
  // byte in stored data cannot make dump throw.
  r.body = body.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
  return r;
}

HttpResponse errorResponse(int status, std::string_view text) { return jsonResponse(status, errorBody(text)); }

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {}

// Stopping init scripts here keeps their threads from outliving the object they report to.
Service::~Service() { shutdown(); }

// The id is joined into the path unescaped; route and open accept only ids that pass validName.
std::string Service::vmDir(const std::string& id) const { return opts_.dataDir + "/vms/" + id; }

std::string Service::consolePath(const std::string& id) const { return vmDir(id) + "/console.log"; }

// This machine's names, looked up once (at open(), so no request waits for the resolver).
const std::vector<std::string>& ownHostNames() {
  // A function-local static is built once, on first call, and C++ makes that first initialisation
  // thread-safe.
  static const std::vector<std::string> names = machineNames();
  return names;
}

Result<void> Service::open() {
  // Must precede any randombytes call, which randomPassword and randomHex depend on.
  if (sodium_init() < 0) return fail(Error::New("libsodium initialisation failed"));
  ownHostNames();
  if (Error e = mkdirAll(opts_.dataDir, 0700)) return fail(e);
  // The folder holds token hashes and passwords: owner only.
  ::chmod(opts_.dataDir.c_str(), 0700);
  for (const char* sub : {"/vms", "/images"}) {
    if (Error e = mkdirAll(opts_.dataDir + sub, 0700)) return fail(e);
  }

  std::string statePath = opts_.dataDir + "/state.json";
  // With no saved state the counters keep their defaults (next CID 3, next instance 1) and the
  // list stays empty.
  if (auto text = readFile(statePath)) {
    try {
      ojson st = ojson::parse(*text);
      nextCid_ = st.value("next_cid", 3u);
      nextInstance_ = st.value("next_instance", uint64_t{1});
      for (const auto& v : st.at("vms")) {
        Vm vm;
        vm.id = v.at("id").get<std::string>();
        // An entry with an unusable id is skipped quietly, but an entry lacking "id" throws and
        // open fails as a whole.
        if (!validName(vm.id)) continue;
        vm.name = v.value("name", "");
        vm.cid = v.value("cid", 0u);
        vm.status = v.value("status", "running");
        vm.image = v.value("image", "");
        vm.createdAt = v.value("created_at", "");
        vm.password = v.value("password", "");
        vm.instance = v.value("instance", uint64_t{0});
        if (v.contains("reports")) {
          for (const auto& r : v.at("reports")) {
            vm.reports.push_back(Report{r.value("timestamp", ""), r.value("message", ""),
                                        r.contains("data") ? r.at("data") : ojson()});
          }
        }
        vms_.push_back(std::move(vm));
      }
    } catch (const std::exception& e) {
      return fail(newError("read {}: {}", statePath, e.what()));
    }
  }
  std::string tokensPath = opts_.dataDir + "/tokens.json";
  if (auto text = readFile(tokensPath)) {
    try {
      ojson st = ojson::parse(*text);
      for (const auto& t : st.at("tokens")) {
        // The two vectors are parallel: index k of tokenCreated_ belongs to the hash at index k.
        tokenHashes_.push_back(t.at("hash").get<std::string>());
        tokenCreated_.push_back(t.value("created_at", ""));
      }
    } catch (const std::exception& e) {
      return fail(newError("read {}: {}", tokensPath, e.what()));
    }
  }

  std::string defImage = opts_.dataDir + "/images/" + kDefaultImage;
  struct stat st;
  // Any lstat failure counts as absent; once the path exists, even as a symlink or a file, nothing
  // is written, so user edits to the image survive restarts.
  if (::lstat(defImage.c_str(), &st) < 0) {
    if (Error e = mkdirAll(defImage + "/etc", 0755)) return fail(e);
    if (auto r = writeFileAtomic(defImage + "/etc/os-release",
                                 "NAME=\"ovra devserver\"\nID=ovra-devserver\nPRETTY_NAME=\"ovra devserver default image\"\n",
                                 0644);
        !r) {
      return r;
    }
    if (auto r = writeFileAtomic(defImage + "/README",
                                 "This folder is the default image of ovra-devserver. Each ovra created from it\n"
                                 "starts as a copy of this folder.\n",
                                 0644);
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> Service::saveState() {
  ojson st;
  st["next_cid"] = nextCid_;
  st["next_instance"] = nextInstance_;
  st["vms"] = ojson::array();
  // Writes every field open reads back, under the same keys, so a save followed by a load gives
  // the same ovras.
  for (const Vm& vm : vms_) {
    ojson v;
    v["id"] = vm.id;
    v["name"] = vm.name;
    v["cid"] = vm.cid;
    v["status"] = vm.status;
    v["image"] = vm.image;
    v["created_at"] = vm.createdAt;
    v["password"] = vm.password;
    v["instance"] = vm.instance;
    v["reports"] = ojson::array();
    for (const Report& r : vm.reports) {
      ojson o;
      o["timestamp"] = r.timestamp;
      o["message"] = r.message;
      // A null data is left out; open turns a missing "data" back into null, so the round trip
      // holds.
      if (!r.data.is_null()) o["data"] = r.data;
      v["reports"].push_back(std::move(o));
    }
    st["vms"].push_back(std::move(v));
  }
  return writeFileAtomic(opts_.dataDir + "/state.json",
                         st.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n", 0600);
}

// Returns the 400 reply to send, or nullopt once out holds a JSON object.
std::optional<HttpResponse> parseObjectBody(const std::string& body, ojson& out) {
  try {
    out = ojson::parse(body);
  } catch (const std::exception&) {
    return errorResponse(400, "invalid JSON in request body");
  }
  if (!out.is_object()) return errorResponse(400, "request body must be a JSON object");
  return std::nullopt;
}

HttpResponse Service::handle(const HttpRequest& req) {
  std::string_view target = req.target;
  // Only the first '?' splits, so a later '?' stays part of the query.
  size_t q = target.find('?');
  std::string_view pathPart = target.substr(0, q);
  std::string_view queryPart = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (pathPart.empty() || pathPart[0] != '/') return errorResponse(400, "invalid request target");

  std::vector<std::string> path;
  size_t i = 1;
  // Starting after the leading '/' and running to i == size, "/api/v1" yields ["api","v1"] and "/"
  // yields no segments at all.
  while (i <= pathPart.size()) {
    size_t j = pathPart.find('/', i);
    if (j == std::string_view::npos) j = pathPart.size();
    std::string_view seg = pathPart.substr(i, j - i);
    // A base URL with a trailing slash gives paths with doubled slashes; they mean the same.
    if (!seg.empty()) {
      // Decoding after splitting keeps an encoded slash within its segment; plusIsSpace is false
      // because '+' means a plus in a path.
      auto dec = percentDecode(seg, false);
      if (!dec) return errorResponse(400, "invalid percent-encoding in path");
      path.push_back(std::move(*dec));
    }
    i = j + 1;
  }
  bool qok = true;
  auto query = parseQuery(queryPart, qok);
  if (!qok) return errorResponse(400, "invalid percent-encoding in query");

  try {
    return route(req, path, query);
  } catch (const std::exception& e) {
    // Nothing a client sends may bring the service down; an unexpected failure is its own fault.
    return errorResponse(500, fmt::format("internal error: {}", e.what()));
  }
}

HttpResponse Service::route(const HttpRequest& req, const std::vector<std::string>& p,
                            const std::map<std::string, std::string>& query) {
  const std::string& m = req.method;
  // Matches only paths of exactly the given length; a "*" entry accepts any segment in that
  // position.
  auto is = [&](std::initializer_list<const char*> want) {
    if (p.size() != want.size()) return false;
    size_t k = 0;
    for (const char* w : want) {
      if (std::string_view(w) != "*" && p[k] != w) return false;
      ++k;
    }
    return true;
  };

  // Login page and its approval are opened in a browser, without a token.
  const bool page = is({"login"}) || is({"login", "approve"});
  const bool loginRequest = is({"api", "v1", "login", "session"}) || is({"api", "v1", "login", "poll"});
  if (page || loginRequest) {
    // page tells refuseForeignHost the request is a browser page rather than an API call.
    if (auto refused = refuseForeignHost(req, page)) return *refused;
  }
  if (is({"login"})) return m == "GET" ? loginPage(query) : methodNotAllowed();
  if (is({"login", "approve"})) return m == "POST" ? loginApprove(req) : methodNotAllowed();
  if (p.size() < 2 || p[0] != "api" || p[1] != "v1") return errorResponse(404, "not found");
  if (is({"api", "v1", "login", "session"})) return m == "POST" ? loginSession() : methodNotAllowed();
  if (is({"api", "v1", "login", "poll"})) return m == "GET" ? loginPoll(req, query) : methodNotAllowed();

  // Every route after this point needs a token; the login routes above are the only ones served
  // without one.
  if (!authorized(req.authorization)) {
    return errorResponse(401, "unauthorized: missing or invalid token (run 'ovra login')");
  }

  if (is({"api", "v1", "images"})) return m == "GET" ? images() : methodNotAllowed();
  if (is({"api", "v1", "vms"})) {
    if (m == "GET") return listVms();
    if (m == "POST") return createVm(req);
    return methodNotAllowed();
  }
  if (p.size() < 4 || p[2] != "vms") return errorResponse(404, "not found");
  const std::string& id = p[3];
  // The id is checked before any handler sees it, which is what keeps vmDir from building paths
  // out of arbitrary text.
  if (!validName(id)) return errorResponse(400, fmt::format("invalid ovra id {}", quote(id)));
  if (p.size() == 4) {
    if (m == "GET") return getVm(id);
    if (m == "DELETE") return deleteVm(id);
    return methodNotAllowed();
  }
  const std::string& what = p[4];
  if (p.size() == 5) {
    if (what == "pause" || what == "resume" || what == "suspend" || what == "reboot") {
      return m == "POST" ? vmAction(id, what) : methodNotAllowed();
    }
    if (what == "reports") return m == "GET" ? reports(id) : methodNotAllowed();
    if (what == "console") return m == "GET" ? console(id) : methodNotAllowed();
    if (what == "password") return m == "GET" ? password(id) : methodNotAllowed();
    if (what == "reset-password") return m == "POST" ? resetPassword(id, req) : methodNotAllowed();
    if (what == "sessions") return m == "GET" ? sessionsList(id) : methodNotAllowed();
    // A plain request to the shell path reaches only this reply, since it does not carry the
    // upgrade.
    if (what == "shell") return errorResponse(400, "the shell endpoint needs a WebSocket upgrade");
  }
  // Any other five-segment path falls through to the final 404.
  if (p.size() == 6 && what == "sessions") {
    if (!validName(p[5])) return errorResponse(400, fmt::format("invalid session name {}", quote(p[5])));
    return m == "DELETE" ? sessionsKill(id, p[5]) : methodNotAllowed();
  }
  return errorResponse(404, "not found");
}

}  // namespace ovra::devserver
