// `shell`: the user's console connected to a shell in an ovra, in a named session that can be
// detached (Ctrl+^) and attached again later, or killed (Ctrl+]).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/options.h"
#include "cli/terminal_channel.h"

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

// Only web addresses are handed to the browser opener.
bool isWebURL(std::string_view url);

}  // namespace ovra::cli
