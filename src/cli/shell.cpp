#include "cli/shell.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "client/api.h"
#include "client/config.h"
#include "client/paths.h"
#include "client/ws_channel.h"
#include "term/browser.h"
#include "term/cancel.h"
#include "term/resize.h"
#include "term/terminal.h"

namespace ovra::cli {

namespace {

constexpr char kDetachKey = 0x1e;  // Ctrl+^
constexpr char kKillKey = 0x1d;    // Ctrl+]
constexpr std::size_t kLineMax = 4096;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The per-user configuration folder, or HOME itself when there is none.
std::string stateBase() {
  const std::string base = client::userConfigDir();
  return base.empty() ? env("HOME") : base;
}

std::string joinPath(std::string a, std::string_view b) { return client::joinLocal(std::move(a), b); }

bool validSessionName(std::string_view s) {
  return s != "." && s != ".." && s.find('/') == std::string_view::npos && s.find('\\') == std::string_view::npos;
}

void writeOut(int fd, std::string_view s) { term::writeAll(fd, s.data(), s.size()); }

}  // namespace

void lineBuffer::Write(std::string_view p) {
  std::lock_guard l(mu_);
  for (char c : p) {
    if (c == '\r' || c == '\n') buf_.clear();
    else buf_ += c;
  }
  if (buf_.size() > kLineMax) buf_.erase(0, buf_.size() - kLineMax);
}

std::string lineBuffer::Get() const {
  std::lock_guard l(mu_);
  return buf_;
}

std::string sessionStatePath(const std::string& vmID, const std::string& session) {
  if (!validSessionName(session)) return "";
  std::string p = joinPath(joinPath(joinPath(stateBase(), "ovra"), "sessions"), vmID);
  if (!session.empty()) p = joinPath(p, session);
  return p;
}

Error saveCurrentLine(const std::string& vmID, const std::string& session, std::string_view line) {
  const std::string dir = sessionStatePath(vmID, session);
  if (dir.empty()) return {};
  if (Error e = client::mkdirAll(dir)) return e;
  return client::writePrivateFile(joinPath(dir, "line"), line, true);
}

std::optional<std::string> loadCurrentLine(const std::string& vmID, const std::string& session) {
  const std::string dir = sessionStatePath(vmID, session);
  if (dir.empty()) return std::nullopt;
  const std::string file = joinPath(dir, "line");
  std::string data;
  if (!client::readWholeFile(file, data)) return std::nullopt;
  client::removeFile(file);
  return data;
}

void clearCurrentLine(const std::string& vmID, const std::string& session) {
  const std::string dir = sessionStatePath(vmID, session);
  if (dir.empty()) return;
  client::removeFile(joinPath(dir, "line"));
}

std::string termName() {
  std::string t = env("TERM");
  return t.empty() ? "xterm-256color" : t;
}

std::string initMessage(const std::string& term, std::uint32_t cols, std::uint32_t rows, const std::string& session,
                        bool attach, bool root) {
  nlohmann::ordered_json j;
  j["term"] = term;
  j["cols"] = cols;
  j["rows"] = rows;
  if (!session.empty()) j["session"] = session;
  if (attach) j["attach"] = true;
  j["detach"] = true;
  if (root) j["root"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void watchResize(term::ResizeSignal& resize, term::Cancel& ctx, int terminalFd, client::Channel& ch) {
  while (resize.wait(ctx)) {
    auto size = term::getSize(terminalFd);
    if (!size) continue;
    ch.sendText(resizeMessage(size->cols, size->rows));
  }
}

std::string resizeMessage(std::uint32_t cols, std::uint32_t rows) {
  nlohmann::ordered_json j;
  j["type"] = "resize";
  j["cols"] = cols;
  j["rows"] = rows;
  return j.dump();
}

Control parseControl(std::string_view text) {
  Control c;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return c;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return c;
  c.type = type->get<std::string>();
  if (auto code = j.find("code"); code != j.end()) {
    if (code->is_number_unsigned() && code->get<std::uint64_t>() <= UINT32_MAX) {
      c.exitCode = static_cast<std::uint32_t>(code->get<std::uint64_t>());
    }
    if (code->is_number_integer() &&
        (code->is_number_unsigned() ? code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true)) {
      c.exitCodeSigned = code->get<std::int64_t>();
    }
  }
  if (auto name = j.find("name"); name != j.end() && name->is_string()) c.signal = name->get<std::string>();
  if (auto s = j.find("session"); s != j.end() && s->is_string()) c.session = s->get<std::string>();
  if (auto u = j.find("url"); u != j.end() && u->is_string()) c.url = u->get<std::string>();
  return c;
}

bool isWebURL(std::string_view url) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

std::string quotedBody(std::string_view s) {
  std::string q = quote(s);
  return q.substr(1, q.size() - 2);
}

namespace {

// The three activities of an attached shell and what they share.
class ShellSession {
 public:
  ShellSession(client::Channel& ch, TerminalIO io, std::string vmID, std::string session, term::RawMode* raw)
      : ch_(ch), io_(io), vmID_(std::move(vmID)), sessionName_(std::move(session)), raw_(raw) {}

  void run(term::ResizeSignal* resize) {
    std::thread input([this] { terminalReader(); });
    std::thread watcher;
    if (resize) watcher = std::thread([this, resize] { resizeWatcher(*resize); });
    channelReader();
    input.join();
    if (watcher.joinable()) watcher.join();
  }

 private:
  // Cancelling the session ends a pending channel read too.
  void cancel() {
    ctx_.cancel();
    ch_.drop();
  }

  std::string getSessionName() {
    std::lock_guard l(sessionNameMu_);
    return sessionName_;
  }
  void setSessionName(std::string s) {
    std::lock_guard l(sessionNameMu_);
    sessionName_ = std::move(s);
  }

  void terminalReader() {
    char buf[1024];
    while (!ctx_.cancelled()) {
      auto n = term::readInput(io_.in, buf, sizeof buf, ctx_);
      if (!n || *n == 0) {
        cancel();
        return;
      }
      std::string_view chunk(buf, *n);
      const auto key = chunk.find_first_of(std::string_view("\x1e\x1d", 2));
      if (key != std::string_view::npos) {
        if (chunk[key] == kDetachKey) detach();
        else kill();
        return;
      }
      if (ch_.sendBinary(chunk)) return;
    }
  }

  void detach() {
    const std::string name = getSessionName();
    saveCurrentLine(vmID_, name, lines_.Get());
    writeOut(io_.out, "\r\n[Session detached. Reconnect with: ovra shell --attach -s " + name + "]\r\n");
    closingByUs_ = true;
    ch_.close(client::kCloseNormal, "user detach");
    cancel();
  }

  void kill() {
    clearCurrentLine(vmID_, getSessionName());
    writeOut(io_.out, "\r\n[Session terminated by Ctrl+]]\r\n");
    closingByUs_ = true;
    ch_.close(client::kCloseNormal, "user kill");
    cancel();
  }

  void channelReader() {
    while (!ctx_.cancelled()) {
      auto m = ch_.read();
      if (!m) {
        auto st = ch_.closeStatus();
        if (st && st->code == client::kCloseInternalError && !closingByUs_) {
          writeOut(io_.err, "Error: " + quotedBody(st->reason) + "\n");
        }
        break;
      }
      if (m->kind == client::MessageKind::Binary) {
        writeOut(io_.out, m->data);
        lines_.Write(m->data);
        continue;
      }
      if (handleControl(parseControl(m->data))) break;
    }
    cancel();
  }

  // True when the message ends the session.
  bool handleControl(const Control& c) {
    if (c.type == "exit") {
      clearCurrentLine(vmID_, getSessionName());
      if (c.exitCode != 0) writeOut(io_.out, fmt::format("\r\n[Process exited with code {}]\r\n", c.exitCode));
      return true;
    }
    if (c.type == "signal") {
      clearCurrentLine(vmID_, getSessionName());
      writeOut(io_.out, "\r\n[Process killed by signal " + c.signal + "]\r\n");
      return true;
    }
    if (c.type == "session") {
      if (c.session && !c.session->empty()) setSessionName(*c.session);
      return false;
    }
    if (c.type == "open_url") {
      // Only web addresses: the opener would hand anything else (file:, custom schemes) to
      // whatever program claims it.
      if (c.url && !c.url->empty() && isWebURL(*c.url)) term::openURLInBrowser(*c.url, raw_);
      return false;
    }
    return false;
  }

  void resizeWatcher(term::ResizeSignal& resize) { watchResize(resize, ctx_, io_.in, ch_); }

  client::Channel& ch_;
  TerminalIO io_;
  std::string vmID_;
  std::mutex sessionNameMu_;
  std::string sessionName_;
  term::RawMode* raw_;
  term::Cancel ctx_;
  lineBuffer lines_;
  std::atomic<bool> closingByUs_{false};
};

// The ovra must exist and run before a channel is opened.
Error precheck(const std::string& id) {
  auto resp = client::apiDo("GET", client::apiURL() + "/api/v1/vms/" + client::pathEscape(id));
  if (!resp) return wrap("failed to check ovra", resp.error());
  if (resp->status == 404) return newError("ovra {} not found", quote(id));
  if (resp->status != 200) return newError("failed to check ovra: HTTP {}", resp->status);
  if (resp->bodyError) return wrap("failed to parse ovra info", resp->bodyError);
  std::string status, state;
  try {
    auto j = nlohmann::json::parse(resp->body);
    if (!j.is_null() && !j.is_object()) {
      return newError("failed to parse ovra info: json: cannot unmarshal {} into the ovra record", j.type_name());
    }
    if (j.is_object()) {
      for (auto [key, out] : {std::pair{"status", &status}, std::pair{"state", &state}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) {
          return newError("failed to parse ovra info: json: cannot unmarshal {} into the {} field", it->type_name(),
                          key);
        }
        *out = it->get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return newError("failed to parse ovra info: {}", e.what());
  }
  const std::string current = status.empty() ? state : status;
  if (current != "running") return newError("ovra is not running (status: {})", current);
  return {};
}

}  // namespace

Error shellVM(ShellConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  if (Error e = precheck(*id)) return e;
  const TerminalIO io;
  if (!term::isTerminal(io.in)) return Error::New("stdin is not a terminal");
  auto size = term::getSize(io.in);
  if (!size) return wrap("get terminal size", size.error());
  const std::string termValue = termName();
  auto url = client::buildWSURL(client::apiURL(), *id);
  if (!url) return wrap("build WebSocket URL", url.error());

  client::ChannelOptions opts;
  if (auto d = client::wsDialOptions(std::nullopt); d && d->header) opts.header = *d->header;
  auto ch = client::Channel::dial(*url, opts);
  if (!ch) return wrap("connect to shell", ch.error());
  if (Error e = (*ch)->sendText(initMessage(termValue, size->cols, size->rows, cfg->Session, cfg->Attach, cfg->Root))) {
    return wrap("send init message", e);
  }
  auto raw = term::RawMode::enable(io.in);
  if (!raw) return wrap("set raw mode", raw.error());

  std::unique_ptr<term::ResizeSignal> resize;
  if (auto r = term::ResizeSignal::setup()) resize = std::move(*r);

  if (cfg->Attach) {
    if (auto line = loadCurrentLine(*id, cfg->Session)) writeOut(io.out, *line);
  }
  {
    ShellSession session(**ch, io, *id, cfg->Session, &*raw);
    session.run(resize.get());
  }
  // On the way out: the resize registration, then the console mode, then the channel.
  resize.reset();
  raw->restore();
  ch->reset();
  return {};
}

}  // namespace ovra::cli
