/*
 * Starts a login session with the service, opens the user's browser at the session's login URL,
 * and polls the service every two seconds for up to sixty seconds until the session reports
 * complete. The returned token is then written to a private file in the config directory. The API
 * URL that was used is stored in the config, so later commands reach the same service. Errors
 * before the token is saved abort the login; a failed config save only warns.
 */
#include "cli/login.h"

#include <chrono>
#include <thread>

#include "base/quote.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/records.h"
#include "client/api.h"
#include "client/config.h"
#include "client/private_files.h"
#include "term/browser.h"

namespace ovra::cli {

namespace {
// The timeout message below spells out 60 seconds, so the two change together.
constexpr auto kLoginWait = std::chrono::seconds(60);
constexpr auto kPollPause = std::chrono::seconds(2);

void progress(std::string_view s) {
  out(s);
  std::fflush(stdout);
}
}  // namespace

Error login(LoginConfig*) {
  const std::string base = client::apiURL();
  auto resp = client::plainDo("POST", base + "/api/v1/login/session");
  if (!resp) return wrap("create session", resp.error());
  if (resp->status != 200) return newError("create session failed: HTTP {}", resp->status);
  auto session = decodeLoginSession(resp->body);
  if (!session) return wrap("decode session response", session.error());

  out("Opening browser for login...\n");
  // The URL comes from the service, so control characters are escaped before it reaches the
  // terminal.
  outf("If browser doesn't open, visit: {}\n\n", escapeControls(session->LoginURL));
  std::fflush(stdout);
  if (Error e = term::openBrowser(session->LoginURL)) outf("Failed to open browser: {}\n", escapeControls(e.message()));
  progress("Waiting for login");

  const std::string pollURL = base + "/api/v1/login/poll?session_id=" + client::queryEscape(session->SessionID);
  const auto deadline = std::chrono::steady_clock::now() + kLoginWait;
  std::string token;
  bool done = false;
  while (std::chrono::steady_clock::now() < deadline) {
    auto poll = client::plainDo("GET", pollURL);
    // A failed request, an undecodable body or any status other than complete only costs another
    // dot and pause before the next try.
    if (poll) {
      auto answer = decodeLoginPoll(poll->body);
      if (answer && answer->Status == "complete") {
        token = answer->Token;
        done = true;
        progress(" done!\n");
        break;
      }
    }
    progress(".");
    std::this_thread::sleep_for(kPollPause);
  }
  // A "complete" answer without a token stores nothing and is treated like no answer at all.
  if (!done || token.empty()) {
    progress(" timeout\n");
    return Error::New("login timed out after 60 seconds");
  }

  if (Error e = client::createConfigDir()) return wrap("create config dir", e);
  if (Error e = client::checkPrivateDir(client::getConfigDir())) return wrap("create config dir", e);
  const std::string tokenPath = client::getTokenPath();
  if (Error e = client::replacePrivateFile(tokenPath, token)) return wrap("save token", e);

  client::Config cfg = client::loadConfig();
  cfg.APIURL = base;
  if (Error e = client::saveConfig(cfg)) warnf("Warning: failed to save API URL: {}\n", e);

  outf("Login successful! Token saved to {}\n", tokenPath);
  outf("API URL saved: {}\n", base);
  return {};
}

}  // namespace ovra::cli
