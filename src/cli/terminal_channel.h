// The terminal channel that `shell`, `exec`, `backup` and `restore` share: dialling it, the
// init and resize messages, the service's control messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/ws_channel.h"
#include "term/cancel.h"
#include "term/resize.h"

namespace ovra::cli {

// Descriptors and settings a session runs on; the command uses the process's own.
struct TerminalIO {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Runs a session's activities: `terminal` (reads the console) and, with a resize signal, the
// size watcher on threads of their own, `channel` (reads the service) on this one, which the
// other two follow once the session is cancelled; returns when all have ended.
void runTerminalSession(const std::function<void()>& terminal, const std::function<void()>& channel,
                        term::ResizeSignal* resize, term::Cancel& ctx, int terminalFd, client::Channel& ch);

// Dials the terminal channel of ovra `vmID` with the bearer token; `step` names the dial in
// errors ("<step>: <cause>").
Result<std::unique_ptr<client::Channel>> dialTerminal(const std::string& vmID, std::string_view step);

// TERM, or "xterm-256color" when it is unset or empty.
std::string termName();

std::string initMessage(const std::string& term, std::uint32_t cols, std::uint32_t rows, const std::string& session,
                        bool attach, bool root);
std::string resizeMessage(std::uint32_t cols, std::uint32_t rows);

// Sends the terminal's new size on every window-size change until the session is cancelled; a
// size that cannot be read waits for the next change.
void watchResize(term::ResizeSignal& resize, term::Cancel& ctx, int terminalFd, client::Channel& ch);

// A control message from the service, decoded as far as its keys allow.
struct Control {
  std::string type;           // empty: not a control message (ignored)
  std::uint32_t exitCode = 0; // "exit", read as unsigned 32-bit; 0 when it does not fit
  std::int64_t exitCodeSigned = 0;  // "exit", read as a signed integer, as exec reads it
  std::string signal;         // "signal": name
  std::optional<std::string> session;  // "session": the name, when it decodes as a string
  std::optional<std::string> url;      // "open_url": the URL, when it decodes as a string
};
Control parseControl(std::string_view text);

// The body of a Go-style quoted string: the text as %q writes it, without the quotes.
std::string quotedBody(std::string_view s);

}  // namespace ovra::cli
