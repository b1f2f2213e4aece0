// `shell`: the user's console connected to a shell in an ovra, in a named session that can be
// detached (Ctrl+^) and attached again later, or killed (Ctrl+]). Also the pieces of the
// terminal channel that `exec` shares: the messages, the control-message decoding, the state files.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/options.h"
#include "client/ws_channel.h"
#include "term/cancel.h"
#include "term/resize.h"

namespace ovra::cli {

Error shellVM(ShellConfig* cfg);

// The unfinished last line of terminal output, at most 4096 bytes; CR or LF start a new line.
class lineBuffer {
 public:
  void Write(std::string_view p);
  std::string Get() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// <config base>/ovra/sessions/<vmID>[/<session>]; empty when the session name cannot name a
// folder ("." or "..", or a slash or backslash in it).
std::string sessionStatePath(const std::string& vmID, const std::string& session);
Error saveCurrentLine(const std::string& vmID, const std::string& session, std::string_view line);
// The saved line, removed once read; nothing when there is none.
std::optional<std::string> loadCurrentLine(const std::string& vmID, const std::string& session);
void clearCurrentLine(const std::string& vmID, const std::string& session);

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

// Only web addresses are handed to the browser opener.
bool isWebURL(std::string_view url);

// The body of a Go-style quoted string: the text as %q writes it, without the quotes.
std::string quotedBody(std::string_view s);

// Descriptors and settings a session runs on; the command uses the process's own.
struct TerminalIO {
  int in = 0;
  int out = 1;
  int err = 2;
};

}  // namespace ovra::cli
