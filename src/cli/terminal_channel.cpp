/*
 * Implements the terminal channel helpers. dialTerminal opens the WebSocket to a VM's shell
 * endpoint, initMessage and resizeMessage build the JSON texts sent over it, and parseControl
 * decodes the service's replies into a Control. runTerminalSession runs the console reader, and
 * watchResize when a resize signal is given, on threads of their own, while the channel reader
 * runs on the caller's thread. It then joins both threads. watchResize stops only when ctx is
 * cancelled.
 */
#include "cli/terminal_channel.h"

#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/os.h"
#include "base/quote.h"
#include "base/text.h"
#include "client/api.h"
#include "client/config.h"
#include "term/terminal.h"

namespace ovra::cli {

Result<std::unique_ptr<client::Channel>> dialTerminal(const std::string& vmID, std::string_view step) {
  auto url = client::buildWSURL(client::apiURL(), vmID);
  if (!url) return fail(wrap("build WebSocket URL", url.error()));
  client::ChannelOptions opts;
  // wsDialOptions returns nullopt when the API token is empty, so no Authorization header is added
  // then; otherwise its header map carries "Bearer <token>".
  if (auto d = client::wsDialOptions(std::nullopt); d && d->header) opts.header = *d->header;
  auto ch = client::Channel::dial(*url, opts);
  if (!ch) return fail(wrap(step, ch.error()));
  return std::move(*ch);
}

void runTerminalSession(const std::function<void()>& terminal, const std::function<void()>& channel,
                        term::ResizeSignal* resize, term::Cancel& ctx, int terminalFd, client::Channel& ch) {
  std::thread input(terminal);
  std::thread watcher;
  // The lambda captures the caller's references; both threads are joined below, before this frame
  // returns.
  if (resize) watcher = std::thread([&] { watchResize(*resize, ctx, terminalFd, ch); });
  channel();
  input.join();
  if (watcher.joinable()) watcher.join();
}

std::string termName() {
  std::string t = env("TERM");
  return t.empty() ? "xterm-256color" : t;
}

std::string initMessage(const std::string& term, std::uint32_t cols, std::uint32_t rows, const std::string& session,
                        bool attach, bool root) {
  // With 80 cols, 24 rows, an empty session and attach and root false, the result is
  // {"term":<quoted term>,"cols":80,"rows":24,"detach":true}.
  std::string j = "{\"term\":" + jsonString(term) + fmt::format(",\"cols\":{},\"rows\":{}", cols, rows);
  if (!session.empty()) j += ",\"session\":" + jsonString(session);
  if (attach) j += ",\"attach\":true";
  // detach is sent on every init, whatever the arguments.
  j += ",\"detach\":true";
  if (root) j += ",\"root\":true";
  return j + "}";
}

void watchResize(term::ResizeSignal& resize, term::Cancel& ctx, int terminalFd, client::Channel& ch) {
  while (resize.wait(ctx)) {
    auto size = term::getSize(terminalFd);
    // A size that cannot be read skips only this change; the loop keeps waiting for the next one.
    if (!size) continue;
    ch.sendText(resizeMessage(size->cols, size->rows));
  }
}

std::string resizeMessage(std::uint32_t cols, std::uint32_t rows) {
  // The doubled braces are fmt escapes for literal braces, so 120 by 40 gives
  // {"type":"resize","cols":120,"rows":40}.
  return fmt::format("{{\"type\":\"resize\",\"cols\":{},\"rows\":{}}}", cols, rows);
}

Control parseControl(std::string_view text) {
  Control c;
  // With exceptions off, invalid text parses to a discarded value, which is not an object, so it
  // yields a Control with an empty type.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return c;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return c;
  c.type = type->get<std::string>();
  if (auto code = j.find("code"); code != j.end()) {
    // exitCode is set only for a non-negative integer up to UINT32_MAX. For example, -1 leaves
    // exitCode at 0 but sets exitCodeSigned to -1, and 4294967296 leaves exitCode at 0 and sets
    // exitCodeSigned.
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

std::string quotedBody(std::string_view s) {
  std::string q = quote(s);
  // Drops the first and last character, the quotes quote wraps around the text.
  return q.substr(1, q.size() - 2);
}

}  // namespace ovra::cli
