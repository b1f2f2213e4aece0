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
#include "devserver/fsutil.h"
#include "devserver/supervisor.h"
#include "devserver/peer_uid.h"

extern char** environ;

namespace ovra::devserver {

namespace {

constexpr size_t kMaxLoginSessions = 1000;
constexpr auto kLoginLifetime = std::chrono::minutes(10);
constexpr int64_t kConsoleLimit = 16 << 20;
constexpr size_t kMaxPassword = 256;
constexpr const char* kDefaultImage = "default";

std::string b64decodeError(std::string_view what) { return fmt::format("{} is not valid base64", what); }

std::optional<std::string> base64Decode(std::string_view in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (end != in.data() + in.size()) return std::nullopt;
  out.resize(len);
  return out;
}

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

std::string randomPassword() {
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < 20; ++i) out += alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
  return out;
}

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
    if (!k || !v) {
      ok = false;
      return out;
    }
    if (!k->empty()) out.emplace(std::move(*k), std::move(*v));
    i = j + 1;
  }
  return out;
}

HttpResponse notFoundVm(const std::string& id) {
  return errorResponse(404, fmt::format("ovra {} not found", id));
}

HttpResponse methodNotAllowed() { return errorResponse(405, "method not allowed"); }

}  // namespace

std::string nowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.resize(bytes * 2);
  return hex;
}

std::string tokenHash(std::string_view token) {
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     nullptr, 0);
  char hex[sizeof out * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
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
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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
  r.body = body.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
  return r;
}

HttpResponse errorResponse(int status, std::string_view text) { return jsonResponse(status, errorBody(text)); }

// Defined before the first member that may destroy inits_, as some compilers need it complete there.
struct InitState {
  std::string id;
  uint64_t instance = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread thread;
};

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {}

Service::~Service() { shutdown(); }

std::string Service::vmDir(const std::string& id) const { return opts_.dataDir + "/vms/" + id; }
std::string Service::consolePath(const std::string& id) const { return vmDir(id) + "/console.log"; }

Result<void> Service::open() {
  if (sodium_init() < 0) return fail(Error::New("libsodium initialisation failed"));
  if (auto r = makeDirs(opts_.dataDir, 0700); !r) return r;
  // The folder holds token hashes and passwords: owner only.
  ::chmod(opts_.dataDir.c_str(), 0700);
  for (const char* sub : {"/vms", "/images"}) {
    if (auto r = makeDirs(opts_.dataDir + sub, 0700); !r) return r;
  }

  std::string statePath = opts_.dataDir + "/state.json";
  if (auto text = readFile(statePath)) {
    try {
      ojson st = ojson::parse(*text);
      nextCid_ = st.value("next_cid", 3u);
      nextInstance_ = st.value("next_instance", uint64_t{1});
      for (const auto& v : st.at("vms")) {
        Vm vm;
        vm.id = v.at("id").get<std::string>();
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
        tokenHashes_.push_back(t.at("hash").get<std::string>());
        tokenCreated_.push_back(t.value("created_at", ""));
      }
    } catch (const std::exception& e) {
      return fail(newError("read {}: {}", tokensPath, e.what()));
    }
  }

  std::string defImage = opts_.dataDir + "/images/" + kDefaultImage;
  struct stat st;
  if (::lstat(defImage.c_str(), &st) < 0) {
    if (auto r = makeDirs(defImage + "/etc", 0755); !r) return r;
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
      if (!r.data.is_null()) o["data"] = r.data;
      v["reports"].push_back(std::move(o));
    }
    st["vms"].push_back(std::move(v));
  }
  return writeFileAtomic(opts_.dataDir + "/state.json",
                         st.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n", 0600);
}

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

HttpResponse Service::handle(const HttpRequest& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view pathPart = target.substr(0, q);
  std::string_view queryPart = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (pathPart.empty() || pathPart[0] != '/') return errorResponse(400, "invalid request target");

  std::vector<std::string> path;
  size_t i = 1;
  while (i <= pathPart.size()) {
    size_t j = pathPart.find('/', i);
    if (j == std::string_view::npos) j = pathPart.size();
    std::string_view seg = pathPart.substr(i, j - i);
    // A base URL with a trailing slash gives paths with doubled slashes; they mean the same.
    if (!seg.empty()) {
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
  if (is({"login"})) return m == "GET" ? loginPage(query) : methodNotAllowed();
  if (is({"login", "approve"})) return m == "POST" ? loginApprove(req) : methodNotAllowed();
  if (p.size() < 2 || p[0] != "api" || p[1] != "v1") return errorResponse(404, "not found");
  if (is({"api", "v1", "login", "session"})) return m == "POST" ? loginSession() : methodNotAllowed();
  if (is({"api", "v1", "login", "poll"})) return m == "GET" ? loginPoll(query) : methodNotAllowed();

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
    if (what == "shell") return errorResponse(400, "the shell endpoint needs a WebSocket upgrade");
  }
  if (p.size() == 6 && what == "sessions") {
    if (!validName(p[5])) return errorResponse(400, fmt::format("invalid session name {}", quote(p[5])));
    return m == "DELETE" ? sessionsKill(id, p[5]) : methodNotAllowed();
  }
  return errorResponse(404, "not found");
}

// ---- login ----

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

HttpResponse Service::loginPoll(const std::map<std::string, std::string>& query) {
  auto it = query.find("session_id");
  if (it == query.end() || it->second.empty()) return errorResponse(400, "session_id is required");
  std::lock_guard lock(mu_);
  auto ls = logins_.find(it->second);
  if (ls == logins_.end() || std::chrono::steady_clock::now() - ls->second.created > kLoginLifetime) {
    if (ls != logins_.end()) logins_.erase(ls);
    return errorResponse(404, "unknown or expired login session");
  }
  ojson out;
  if (!ls->second.approved && !opts_.autoApprove) {
    out["status"] = "pending";
    return jsonResponse(200, out);
  }
  std::string token = "ovd_" + randomHex(32);
  tokenHashes_.push_back(tokenHash(token));
  tokenCreated_.push_back(nowRFC3339());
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
  r.body = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>ovra login</title></head>\n"
      "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">\n"
      "<h1>ovra devserver</h1>\n<p>A command-line client asks to log in to this devserver.</p>\n"
      "<form method=\"post\" action=\"/login/approve\">\n"
      "<input type=\"hidden\" name=\"session_id\" value=\"{}\">\n"
      "<button type=\"submit\">Approve login</button>\n</form>\n</body></html>\n",
      htmlEscape(sid));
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
  bool ok = true;
  auto form = parseQuery(req.body, ok);
  auto it = form.find("session_id");
  std::lock_guard lock(mu_);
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

// ---- ovras ----

Service::Vm* Service::lookup(const std::string& id) {
  for (Vm& vm : vms_) {
    if (vm.id == id) return &vm;
  }
  return nullptr;
}

ojson Service::vmJson(const Vm& vm) const {
  ojson j;
  j["id"] = vm.id;
  j["name"] = vm.name;
  j["cid"] = vm.cid;
  j["status"] = vm.status;
  j["console_path"] = consolePath(vm.id);
  return j;
}

void Service::addReport(Vm& vm, std::string message, ojson data) {
  vm.reports.push_back(Report{nowRFC3339(), std::move(message), std::move(data)});
  // Reports are a history, not a log: keep the recent ones.
  if (vm.reports.size() > 1000) vm.reports.erase(vm.reports.begin(), vm.reports.begin() + 100);
}

void Service::consoleWrite(const std::string& id, std::string_view text) {
  static constexpr std::string_view full = "\n[console log full; further output dropped]\n";
  std::lock_guard lock(consoleMu_);
  std::string path = consolePath(id);
  struct stat st;
  int64_t size = ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
  if (size >= kConsoleLimit) return;
  int64_t room = kConsoleLimit - size;
  if (static_cast<int64_t>(text.size()) <= room) {
    (void)appendFile(path, text, 0600);
    return;
  }
  // Fill the log up to the limit exactly, ending with the note, so later writes stop at once.
  size_t keep = room > static_cast<int64_t>(full.size()) ? static_cast<size_t>(room) - full.size() : 0;
  (void)appendFile(path, std::string(text.substr(0, keep)) + std::string(full), 0600);
}

void Service::consoleLine(const std::string& id, std::string_view text) {
  consoleWrite(id, fmt::format("[{}] {}\n", nowRFC3339(), text));
}

std::optional<VmPlace> Service::findVm(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return std::nullopt;
  return VmPlace{vm->id, vm->status, vmDir(id) + "/root", vmDir(id)};
}

HttpResponse Service::listVms() {
  std::lock_guard lock(mu_);
  ojson arr = ojson::array();
  for (const Vm& vm : vms_) arr.push_back(vmJson(vm));
  return jsonResponse(200, arr);
}

HttpResponse Service::getVm(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  return jsonResponse(200, vmJson(*vm));
}

HttpResponse Service::createVm(const HttpRequest& req) {
  reapInitThreads();
  ojson body;
  try {
    body = ojson::parse(req.body);
  } catch (const std::exception&) {
    return errorResponse(400, "invalid JSON in request body");
  }
  if (!body.is_object()) return errorResponse(400, "request body must be a JSON object");
  auto optString = [&](const char* key, std::string& out) -> bool {
    if (!body.contains(key)) return true;
    if (!body[key].is_string()) return false;
    out = body[key].get<std::string>();
    return true;
  };
  std::string name, image, password, initB64;
  if (!optString("name", name)) return errorResponse(400, "\"name\" must be a string");
  if (!optString("image", image)) return errorResponse(400, "\"image\" must be a string");
  if (!optString("password", password)) return errorResponse(400, "\"password\" must be a string");
  if (!optString("init_script", initB64)) return errorResponse(400, "\"init_script\" must be a string");
  if (body.contains("disable_networking") && !body["disable_networking"].is_boolean()) {
    return errorResponse(400, "\"disable_networking\" must be a boolean");
  }
  bool noNetwork = body.value("disable_networking", false);
  if (name.empty()) return errorResponse(400, "ovra name is required");
  if (!validName(name)) {
    return errorResponse(400, fmt::format("invalid ovra name {}: use 1 to 64 letters, digits, '.', '_' or "
                                          "'-', not starting with '.' or '-'",
                                          quote(name)));
  }
  if (image.empty()) image = kDefaultImage;
  if (!validName(image)) return errorResponse(400, fmt::format("invalid image name {}", quote(image)));
  if (password.size() > kMaxPassword) return errorResponse(400, "password too long");
  std::optional<std::string> initScript;
  if (body.contains("init_script")) {
    initScript = base64Decode(initB64);
    if (!initScript) return errorResponse(400, b64decodeError("init_script"));
  }

  struct Inject {
    std::string path;
    std::vector<std::string> parts;
    std::string content;
    mode_t mode;
  };
  std::vector<Inject> files;
  if (body.contains("files") && !body["files"].is_null()) {
    if (!body["files"].is_array()) return errorResponse(400, "\"files\" must be an array");
    for (const auto& f : body["files"]) {
      if (!f.is_object()) return errorResponse(400, "each element of \"files\" must be an object");
      if (!f.contains("path") || !f["path"].is_string()) return errorResponse(400, "file \"path\" must be a string");
      if (!f.contains("content") || !f["content"].is_string()) {
        return errorResponse(400, "file \"content\" must be a string");
      }
      Inject in;
      in.path = f["path"].get<std::string>();
      in.mode = 0644;
      if (f.contains("mode")) {
        if (!f["mode"].is_number_integer() || f["mode"].get<int64_t>() < 0 || f["mode"].get<int64_t>() > 07777) {
          return errorResponse(400, fmt::format("file {}: \"mode\" must be an integer from 0 to 4095", quote(in.path)));
        }
        int64_t md = f["mode"].get<int64_t>();
        // Set-id bits on files written for a client would be honoured for the service's own user.
        if (md != 0) in.mode = static_cast<mode_t>(md & 0777);
      }
      if (f.contains("owner") && !f["owner"].is_string()) return errorResponse(400, "file \"owner\" must be a string");
      auto parts = splitInnerPath(in.path);
      if (!parts) return errorResponse(400, fmt::format("file {}: {}", quote(in.path), parts.error()));
      in.parts = std::move(*parts);
      auto content = base64Decode(f["content"].get<std::string>());
      if (!content) return errorResponse(400, b64decodeError(fmt::format("content of file {}", quote(in.path))));
      in.content = std::move(*content);
      files.push_back(std::move(in));
    }
  }

  std::unique_lock lock(mu_);
  if (lookup(name)) return errorResponse(409, fmt::format("ovra {} already exists", name));
  std::string imageDir = opts_.dataDir + "/images/" + image;
  struct stat st;
  if (::lstat(imageDir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
    return errorResponse(400, fmt::format("image {} not found", quote(image)));
  }
  std::string dir = vmDir(name);
  // A folder without a record is left over from a crash; it belongs to nobody.
  if (auto r = removeTree(dir); !r) return errorResponse(500, fmt::format("create ovra: {}", r.error()));
  if (auto r = makeDirs(dir, 0700); !r) return errorResponse(500, fmt::format("create ovra: {}", r.error()));
  auto rollback = [&] { (void)removeTree(dir); };
  if (auto r = copyTree(imageDir, dir + "/root"); !r) {
    rollback();
    return errorResponse(500, fmt::format("copy image: {}", r.error()));
  }
  {
    Fd root(::open((dir + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
      rollback();
      return errorResponse(500, fmt::format("create ovra: {}", osError("open", dir + "/root", errno)));
    }
    for (const Inject& f : files) {
      if (auto r = writeFileBeneath(root.get(), f.parts, f.content, f.mode); !r) {
        rollback();
        return errorResponse(400, fmt::format("file {}: {}", quote(f.path), r.error()));
      }
    }
  }

  Vm vm;
  vm.id = name;
  vm.name = name;
  vm.cid = nextCid_++;
  vm.status = "running";
  vm.image = image;
  vm.createdAt = nowRFC3339();
  vm.password = password.empty() ? randomPassword() : password;
  vm.instance = nextInstance_++;
  ojson data;
  data["status"] = "running";
  data["image"] = image;
  data["networking"] = !noNetwork;
  data["files"] = files.size();
  addReport(vm, "Ovra created and running", std::move(data));
  vms_.push_back(vm);
  if (auto r = saveState(); !r) {
    vms_.pop_back();
    rollback();
    return errorResponse(500, fmt::format("save state: {}", r.error()));
  }
  lock.unlock();

  consoleLine(name, fmt::format("Creating ovra {} from image {}", name, image));
  if (noNetwork) consoleLine(name, "Networking disabled");
  for (const Inject& f : files) {
    consoleLine(name, fmt::format("Injected {} ({} bytes, mode {:04o})", f.path, f.content.size(), f.mode));
  }
  consoleLine(name, "Ovra is running");
  if (initScript) startInit(name, vm.instance, *initScript);
  return jsonResponse(201, vmJson(vm));
}

HttpResponse Service::deleteVm(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(vms_.begin(), vms_.end(), [&](const Vm& v) { return v.id == id; });
    if (it == vms_.end()) return notFoundVm(id);
    Vm saved = *it;
    vms_.erase(it);
    if (auto r = saveState(); !r) {
      vms_.push_back(std::move(saved));
      return errorResponse(500, fmt::format("save state: {}", r.error()));
    }
  }
  stopInit(id);
  if (sessions_) sessions_->vmEvent(id, SessionHost::Event::Deleted);
  if (auto r = removeTree(vmDir(id)); !r) {
    // The record is gone; a leftover folder is cleared by the next create of that id.
    return HttpResponse{204, "", "", {}};
  }
  return HttpResponse{204, "", "", {}};
}

HttpResponse Service::vmAction(const std::string& id, const std::string& action) {
  SessionHost::Event ev;
  std::string before;
  {
    std::lock_guard lock(mu_);
    Vm* vm = lookup(id);
    if (!vm) return notFoundVm(id);
    before = vm->status;
    std::string next;
    auto conflict = [&](std::string_view need) {
      return errorResponse(409, fmt::format("cannot {} ovra {}: it is {} ({})", action, id, before, need));
    };
    if (action == "pause") {
      if (before != "running") return conflict("only a running ovra can be paused");
      next = "paused";
      ev = SessionHost::Event::Paused;
    } else if (action == "resume") {
      if (before != "paused" && before != "suspended") {
        return conflict("only a paused or suspended ovra can be resumed");
      }
      next = "running";
      ev = SessionHost::Event::Resumed;
    } else if (action == "suspend") {
      if (before != "running" && before != "paused") {
        return conflict("only a running or paused ovra can be suspended");
      }
      next = "suspended";
      ev = SessionHost::Event::Paused;
    } else {  // reboot
      if (before != "running") return conflict("only a running ovra can be rebooted");
      next = "running";
      ev = SessionHost::Event::Rebooted;
    }
    vm->status = next;
    ojson data;
    data["from"] = before;
    data["status"] = next;
    static const std::map<std::string, std::string> messages = {
        {"pause", "Ovra paused"}, {"resume", "Ovra resumed"}, {"suspend", "Ovra suspended"},
        {"reboot", "Ovra rebooted"}};
    addReport(*vm, messages.at(action), std::move(data));
    if (auto r = saveState(); !r) {
      vm->status = before;
      vm->reports.pop_back();
      return errorResponse(500, fmt::format("save state: {}", r.error()));
    }
  }
  if (action == "reboot") {
    consoleLine(id, "Rebooting: processes of the ovra are stopped");
    stopInit(id);
  }
  if (sessions_) sessions_->vmEvent(id, ev);
  static const std::map<std::string, std::string> lines = {
      {"pause", "Ovra paused"}, {"resume", "Ovra resumed"}, {"suspend", "Ovra suspended to disk"},
      {"reboot", "Ovra is running again after reboot"}};
  consoleLine(id, lines.at(action));
  ojson out;
  out["id"] = id;
  out["status"] = action == "pause" ? "paused" : action == "suspend" ? "suspended" : "running";
  return jsonResponse(200, out);
}

HttpResponse Service::reports(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  ojson arr = ojson::array();
  for (const Report& r : vm->reports) {
    ojson o;
    o["timestamp"] = r.timestamp;
    o["message"] = r.message;
    if (!r.data.is_null()) o["data"] = r.data;
    arr.push_back(std::move(o));
  }
  return jsonResponse(200, arr);
}

HttpResponse Service::console(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!lookup(id)) return notFoundVm(id);
  }
  std::lock_guard lock(consoleMu_);
  auto text = readFile(consolePath(id));
  HttpResponse r;
  r.contentType = "text/plain; charset=utf-8";
  if (text) r.body = std::move(*text);
  return r;
}

HttpResponse Service::password(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  ojson out;
  out["password"] = vm->password;
  return jsonResponse(200, out);
}

HttpResponse Service::resetPassword(const std::string& id, const HttpRequest& req) {
  std::string chosen;
  bool onlySpace = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!onlySpace) {
    ojson body;
    try {
      body = ojson::parse(req.body);
    } catch (const std::exception&) {
      return errorResponse(400, "invalid JSON in request body");
    }
    if (!body.is_object()) return errorResponse(400, "request body must be a JSON object");
    if (body.contains("password")) {
      if (!body["password"].is_string()) return errorResponse(400, "\"password\" must be a string");
      chosen = body["password"].get<std::string>();
    }
  }
  if (chosen.size() > kMaxPassword) return errorResponse(400, "password too long");
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  std::string old = vm->password;
  vm->password = chosen.empty() ? randomPassword() : chosen;
  if (auto r = saveState(); !r) {
    vm->password = old;
    return errorResponse(500, fmt::format("save state: {}", r.error()));
  }
  ojson out;
  out["password"] = vm->password;
  return jsonResponse(200, out);
}

HttpResponse Service::images() {
  std::string dir = opts_.dataDir + "/images";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      struct stat st;
      if (!validName(n) || ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
      if (S_ISDIR(st.st_mode)) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  ojson arr = ojson::array();
  for (const std::string& n : names) {
    ojson o;
    o["name"] = n;
    o["path"] = dir + "/" + n;
    o["size"] = treeSize(dir + "/" + n);
    arr.push_back(std::move(o));
  }
  return jsonResponse(200, arr);
}

HttpResponse Service::sessionsList(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!lookup(id)) return notFoundVm(id);
  }
  return jsonResponse(200, sessions_ ? sessions_->list(id) : ojson::array());
}

HttpResponse Service::sessionsKill(const std::string& id, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (!lookup(id)) return notFoundVm(id);
  }
  if (!sessions_ || !sessions_->kill(id, name)) {
    return errorResponse(404, fmt::format("session {} not found", quote(name)));
  }
  return HttpResponse{204, "", "", {}};
}

// ---- processes ----

std::vector<std::string> Service::processEnv(const std::string& vmId, const std::string& root,
                                             const std::string& term) const {
  std::vector<std::string> env;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("PATH=")) {
      path = std::string(kv.substr(5));
      continue;
    }
    if (kv.starts_with("HOME=") || kv.starts_with("PWD=") || kv.starts_with("OLDPWD=") ||
        kv.starts_with("TERM=") || kv.starts_with("OVRA_") || kv.starts_with("SHLVL=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  if (!opts_.helperDir.empty()) path = opts_.helperDir + ":" + path;
  env.push_back("PATH=" + path);
  env.push_back("HOME=" + root);
  env.push_back("PWD=" + root);
  env.push_back("OVRA_VM=" + vmId);
  if (!term.empty()) env.push_back("TERM=" + term);
  return env;
}

void Service::startInit(const std::string& id, uint64_t instance, const std::string& script) {
  std::string scriptPath = vmDir(id) + "/init.sh";
  if (auto r = writeFileAtomic(scriptPath, script, 0700); !r) {
    consoleLine(id, fmt::format("Init script not run: {}", r.error()));
    return;
  }
  consoleLine(id, fmt::format("Running init script ({} bytes)", script.size()));
  std::lock_guard lock(initMu_);
  auto st = std::make_unique<InitState>();
  st->id = id;
  st->instance = instance;
  InitState* raw = st.get();
  std::string root = vmDir(id) + "/root";
  inits_.push_back(std::move(st));
  raw->thread = std::thread([this, raw, scriptPath, root] {
    try {
      runInit(raw, scriptPath, root);
    } catch (const std::exception& e) {
      fmt::print(stderr, "ovra-devserver: init script of ovra {}: {}\n", raw->id, e.what());
      raw->done = true;
    }
  });
}

namespace {

// Init script output goes to the console log; the script is killed at its deadline or when the
// ovra goes away.
class InitSink : public ChildSink {
 public:
  InitSink(Service& svc, std::string id, InitState& st, Child& child, std::chrono::steady_clock::time_point deadline)
      : svc_(svc), id_(std::move(id)), st_(st), child_(child), deadline_(deadline) {}
  void output(std::string_view data) override { svc_.consoleWrite(id_, data); }
  int idleMillis() override { return 100; }
  void tick() override {
    if (killed_) return;
    if (st_.stop) stopped = true;
    else if (std::chrono::steady_clock::now() >= deadline_) timedOut = true;
    if (stopped || timedOut) {
      killed_ = true;
      child_.signal(SIGKILL);
    }
  }
  bool stopped = false, timedOut = false;

 private:
  Service& svc_;
  std::string id_;
  InitState& st_;
  Child& child_;
  std::chrono::steady_clock::time_point deadline_;
  bool killed_ = false;
};

}  // namespace

void Service::runInit(InitState* st, std::string scriptPath, std::string root) {
  const std::string id = st->id;
  ChildSpec spec;
  spec.argv = {"/bin/sh", scriptPath};
  spec.env = processEnv(id, root, "");
  spec.cwd = root;
  spec.input = false;
  auto child = Child::spawn(spec);
  if (!child) {
    consoleLine(id, fmt::format("Init script not run: {}", child.error()));
    st->done = true;
    return;
  }
  InitSink sink(*this, id, *st, **child, std::chrono::steady_clock::now() + opts_.initTimeout);
  int status = (*child)->run(sink);
  const bool timedOut = sink.timedOut, stopped = sink.stopped;
  ojson data;
  std::string message;
  if (timedOut) {
    message = fmt::format("Init script timed out after {} seconds", opts_.initTimeout.count());
    data["timed_out"] = true;
  } else if (stopped) {
    message = "Init script stopped";
    data["stopped"] = true;
  } else if (WIFEXITED(status)) {
    message = fmt::format("Init script exited with code {}", WEXITSTATUS(status));
    data["exit_code"] = WEXITSTATUS(status);
  } else {
    message = fmt::format("Init script killed by signal {}", WTERMSIG(status));
    data["signal"] = WTERMSIG(status);
  }
  {
    std::lock_guard lock(mu_);
    Vm* vm = lookup(id);
    if (vm && vm->instance == st->instance && !stopped) {
      consoleLine(id, message);
      addReport(*vm, message, std::move(data));
      (void)saveState();
    }
  }
  st->done = true;
}

void Service::stopInit(const std::string& id) {
  std::vector<std::unique_ptr<InitState>> mine;
  {
    std::lock_guard lock(initMu_);
    for (auto& r : inits_) {
      if (r->id == id) {
        r->stop = true;
        mine.push_back(std::move(r));
      }
    }
    std::erase(inits_, nullptr);
  }
  for (auto& r : mine) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void Service::reapInitThreads() {
  std::vector<std::unique_ptr<InitState>> finished;
  {
    std::lock_guard lock(initMu_);
    for (auto& r : inits_) {
      if (r->done) finished.push_back(std::move(r));
    }
    std::erase(inits_, nullptr);
  }
  for (auto& r : finished) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void Service::shutdown() {
  std::vector<std::unique_ptr<InitState>> all;
  {
    std::lock_guard lock(initMu_);
    all = std::move(inits_);
    inits_.clear();
  }
  for (auto& r : all) r->stop = true;
  for (auto& r : all) {
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace ovra::devserver
