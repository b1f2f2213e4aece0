/*
 * Finds programs on PATH and opens web links in the user's browser. openBrowser accepts only URLs
 * that isWebURL approves and locates xdg-open with lookPath. It starts xdg-open cut off from the
 * terminal's input, output and signals, and returns without waiting for it.
 */
#include "term/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/quote.h"

#include "term/cancel.h"

// Passed to posix_spawn so that the child inherits the current environment.
extern char** environ;

namespace ovra::term {

std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH element means the current folder: "/usr/bin::/bin" tries /usr/bin/name, then
    // ./name, then /bin/name.
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st;
    // stat follows links, so a link to an executable regular file also matches. An unset PATH or
    // no match returns an empty string.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

Error openBrowser(const std::string& url) {
  if (!isWebURL(url)) return Error::New("only http and https URLs are opened");
  const std::string opener = lookPath("xdg-open");
  if (opener.empty()) return Error::New("exec: \"xdg-open\": executable file not found in $PATH");
  // The opener must not read the keystrokes meant for the session, and what browsers print
  // would land in the middle of the user's terminal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a Ctrl+C meant for us does not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 puts the child in a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::string arg0 = "xdg-open";
  std::string arg1 = url;
  // posix_spawn takes writable char pointers; both strings outlive the call.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, opener.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return Error::New(fmt::format("fork/exec {}: {}", opener, errnoText(rc)));
  // The detached thread reaps the child when it exits, so no zombie remains, and it retries the
  // wait when a signal interrupts it.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ovra::term
