#include "cli/exit_status.h"

#include <array>
#include <cstdio>

#include "base/quote.h"

namespace ovra::cli {

namespace {

// One identity per status: the status is found again by identity through any wrapping.
const std::array<Error, 256>& statusMarks() {
  static const std::array<Error, 256> marks = [] {
    std::array<Error, 256> m;
    for (auto& e : m) e = Error::New("");
    return m;
  }();
  return marks;
}

}  // namespace

Error exitWith(int status, std::string text) {
  if (status < 0 || status > 255) status = 255;
  return Error::Wrapping(std::move(text), statusMarks()[static_cast<size_t>(status)]);
}

namespace {

int markOf(const Error& err) {
  const auto& marks = statusMarks();
  for (Error e = err; e; e = e.cause()) {
    for (size_t i = 0; i < marks.size(); ++i) {
      if (e == marks[i]) return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

int exitStatusOf(const Error& err) {
  if (!err) return 0;
  const int mark = markOf(err);
  return mark < 0 ? 1 : mark;
}

bool isExitStatus(const Error& err) { return err && markOf(err) >= 0; }

int reportResult(const Error& err) {
  std::fflush(stdout);
  if (!err) return 0;
  if (!err.message().empty() || !isExitStatus(err)) {
    // The text may carry the service's own words: shown, never obeyed, by the terminal. Some
    // errors are several lines (backup-info's hint), so line feeds stay.
    const std::string line = "Error: " + escapeControls(err.message(), /*keepLineFeeds=*/true) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return exitStatusOf(err);
}

}  // namespace ovra::cli
