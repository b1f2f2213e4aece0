#include "cli/exec.h"

#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <optional>
#include <thread>


#include "base/text.h"
#include "cli/exit_status.h"
#include "cli/terminal_channel.h"
#include "client/api.h"
#include "client/config.h"
#include "client/ws_channel.h"
#include "term/cancel.h"
#include "term/resize.h"
#include "term/terminal.h"

namespace ovra::cli {

std::string joinCommand(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

bool allocatePTY(const ExecConfig& cfg) { return cfg.ForcePTY && !cfg.DisablePTY; }

std::string execInitMessage(const std::string& term, std::uint32_t cols, std::uint32_t rows,
                            const std::string& command, bool pty) {
  return "{\"term\":" + jsonString(term) + fmt::format(",\"cols\":{},\"rows\":{}", cols, rows) +
         ",\"command\":" + jsonString(command) + (pty ? ",\"pty\":true}" : ",\"pty\":false}");
}

int exitStatus(std::int64_t code) {
  // A code the process status cannot hold must not turn into 0 (or any other code) by truncation.
  if (code < 0 || code > 255) return kLostStatus;
  return static_cast<int>(code);
}

namespace {

constexpr std::size_t kInputChunk = 32768;

class ExecSession {
 public:
  ExecSession(client::Channel& ch, TerminalIO io, term::RawMode* raw) : ch_(ch), io_(io), raw_(raw) {}

  // Runs until the exchange ends; the remote exit status (0 when none came), or the error of a
  // channel that failed before the command's end was reported.
  Result<std::int64_t> run(term::ResizeSignal* resize) {
    runTerminalSession([this] { terminalReader(); }, [this] { channelReader(); }, resize, ctx_, io_.in, ch_);
    if (lost_) return fail(std::move(*lost_));
    return exitCode_;
  }

 private:
  void cancel() {
    ctx_.cancel();
    ch_.drop();
  }

  // The end of standard input only ends the forwarding: the remote command may still be
  // producing output, and its exit status is what the caller waits for. An empty binary message
  // tells the service that the input is over, so a command that reads to the end can finish.
  void terminalReader() {
    std::string buf(kInputChunk, '\0');
    while (!ctx_.cancelled()) {
      auto n = term::readInput(io_.in, buf.data(), buf.size(), ctx_);
      if (!n && isError(n.error(), term::ErrCancelled)) return;
      if (!n || *n == 0) {
        ch_.sendBinary({});
        return;
      }
      std::string_view chunk(buf.data(), *n);
      if (raw_ && chunk.find('\x1e') != std::string_view::npos) {
        raw_->restore();
        term::writeAll(io_.out, "\n[Connection closed by Ctrl+^]\n", 31);
        userClosed_ = true;
        ch_.close(client::kCloseNormal, "user disconnect");
        cancel();
        return;
      }
      if (ch_.sendBinary(chunk)) return;
    }
  }

  void channelReader() {
    while (!ctx_.cancelled()) {
      auto m = ch_.read();
      if (!m) {
        // Only the service's orderly close means the command ended without telling how; anything
        // else must not pass for the command's success.
        auto st = ch_.closeStatus();
        if (!userClosed_ && !ctx_.cancelled() && !(st && st->code == client::kCloseNormal)) lost_ = m.error();
        break;
      }
      if (m->kind == client::MessageKind::Binary) {
        term::writeAll(io_.out, m->data.data(), m->data.size());
        continue;
      }
      const Control c = parseControl(m->data);
      if (c.type == "exit") {
        exitCode_ = c.exitCodeSigned;
        break;
      }
      if (c.type == "signal") {
        exitCode_ = 128;
        break;
      }
    }
    cancel();
  }


  client::Channel& ch_;
  TerminalIO io_;
  term::RawMode* raw_;
  term::Cancel ctx_;
  std::int64_t exitCode_ = 0;
  std::atomic<bool> userClosed_{false};
  std::optional<Error> lost_;
};

}  // namespace

Error execVM(ExecConfig* cfg) {
  if (cfg->Command.empty()) return Error::New("command is required");
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  const std::string command = joinCommand(cfg->Command);
  const bool pty = allocatePTY(*cfg);
  const TerminalIO io;
  const bool stdinIsTerminal = term::isTerminal(io.in);
  std::string termValue;
  term::Size size;
  if (pty) {
    if (!stdinIsTerminal) return Error::New("cannot allocate PTY: stdin is not a terminal");
    auto s = term::getSize(io.in);
    if (!s) return wrap("get terminal size", s.error());
    size = *s;
    termValue = termName();
  }
  auto ch = dialTerminal(*id, "connect");
  if (!ch) return ch.error();
  if (Error e = (*ch)->sendText(execInitMessage(termValue, size.cols, size.rows, command, pty))) {
    return wrap("send init message", e);
  }

  std::optional<term::RawMode> raw;
  std::unique_ptr<term::ResizeSignal> resize;
  if (pty) {
    auto r = term::RawMode::enable(io.in);
    if (!r) return wrap("set raw mode", r.error());
    raw.emplace(std::move(*r));
    if (auto rs = term::ResizeSignal::setup()) resize = std::move(*rs);
  }

  Result<std::int64_t> code;
  {
    ExecSession session(**ch, io, raw ? &*raw : nullptr);
    code = session.run(resize.get());
  }
  resize.reset();
  if (raw) raw->restore();
  ch->reset();
  // As remote-shell tools do: a lost connection is not the command's status.
  if (!code) return exitWith(kLostStatus, "connection lost: " + code.error().message());
  if (*code != 0) return exitWith(exitStatus(*code));
  return {};
}

}  // namespace ovra::cli
