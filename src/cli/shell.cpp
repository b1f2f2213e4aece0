#include "cli/shell.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>


#include "base/os.h"
#include "base/quote.h"
#include "base/text.h"
#include "cli/records.h"
#include "client/api.h"
#include "client/config.h"
#include "client/private_files.h"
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

// The per-user configuration folder, or HOME itself when there is none.
std::string stateBase() {
  if (kPathSeparator == '\\') {  // Windows: the roaming application-data folder
    std::string appData = appDataDir();
    return appData.empty() ? env("HOME") : appData;
  }
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  const std::string home = env("HOME");
  if (!home.empty()) return home + "/.config";
  return home;
}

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
  if (Error e = mkdirAll(dir, 0700)) return e;
  // A new file put in place by rename: whatever stood there, a link included, is replaced, never
  // written through.
  return client::replacePrivateFile(joinPath(dir, "line"), line);
}

std::optional<std::string> loadCurrentLine(const std::string& vmID, const std::string& session) {
  const std::string dir = sessionStatePath(vmID, session);
  if (dir.empty()) return std::nullopt;
  const std::string file = joinPath(dir, "line");
  auto data = readFile(file);
  if (!data) return std::nullopt;
  removeFile(file);
  return std::move(*data);
}

void clearCurrentLine(const std::string& vmID, const std::string& session) {
  const std::string dir = sessionStatePath(vmID, session);
  if (dir.empty()) return;
  removeFile(joinPath(dir, "line"));
}

bool isWebURL(std::string_view url) { return term::isWebURL(url); }

namespace {

// The three activities of an attached shell and what they share.
class ShellSession {
 public:
  ShellSession(client::Channel& ch, TerminalIO io, std::string vmID, std::string session, term::RawMode* raw)
      : ch_(ch), io_(io), vmID_(std::move(vmID)), sessionName_(std::move(session)), raw_(raw) {}

  void run(term::ResizeSignal* resize) {
    runTerminalSession([this] { terminalReader(); }, [this] { channelReader(); }, resize, ctx_, io_.in, ch_);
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
    writeOut(io_.out, "\r\n[Session detached. Reconnect with: ovra shell --attach -s " + escapeControls(name) + "]\r\n");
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
        } else if (!st && !closingByUs_ && !ctx_.cancelled()) {
          // The connection broke under the session: that is no way for a shell to end well, and
          // the user (or a script driving the shell) must be able to tell it from a normal end.
          std::lock_guard l(lostMu_);
          lost_ = m.error();
        }
        break;
      }
      if (m->kind == client::MessageKind::Binary) {
        // Recorded before it is shown: a detach typed after seeing it must save it.
        lines_.Write(m->data);
        writeOut(io_.out, m->data);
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
      writeOut(io_.out, "\r\n[Process killed by signal " + escapeControls(c.signal) + "]\r\n");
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


 public:
  // The failure that ended the session when the connection was lost; none otherwise.
  Error lost() {
    std::lock_guard l(lostMu_);
    return lost_;
  }

 private:
  std::mutex lostMu_;
  Error lost_;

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
  auto vm = decodeVMState(resp->body);
  if (!vm) return wrap("failed to parse ovra info", vm.error());
  const std::string& current = vm->Status.empty() ? vm->State : vm->Status;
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
  auto ch = dialTerminal(*id, "connect to shell");
  if (!ch) return ch.error();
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
  Error lost;
  {
    ShellSession session(**ch, io, *id, cfg->Session, &*raw);
    session.run(resize.get());
    lost = session.lost();
  }
  // On the way out: the resize registration, then the console mode, then the channel.
  resize.reset();
  raw->restore();
  ch->reset();
  if (lost) return wrap("connection lost", lost);
  return {};
}

}  // namespace ovra::cli
