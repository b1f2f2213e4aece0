// Finds requests to open a URL in a terminal's output stream. A program inside an ovra (the
// ovra-open helper) writes ESC ] 7770 ; KEY ; URL BEL (or ST instead of BEL); the service strips
// such a request from the output and asks the attached client to open the URL. KEY is a secret
// given to the session's processes in their environment, so text that merely passes through the
// terminal (a file being shown, a remote web page) cannot make the client open anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovra::devserver {

class OpenUrlFilter {
 public:
  explicit OpenUrlFilter(std::string key) : key_(std::move(key)) {}

  // Returns `in` with recognised requests removed and appends their URLs to `urls`. Bytes that may
  // begin a request are held back until the next call or flush().
  std::string feed(std::string_view in, std::vector<std::string>& urls);
  // Returns and forgets held-back bytes (when no more output follows soon).
  std::string flush();
  bool holding() const { return !pending_.empty(); }

  static constexpr std::string_view kMarker = "\x1b]7770;";
  static constexpr size_t kMaxRequest = 8192;

 private:
  std::string key_;
  std::string pending_;
};

}  // namespace ovra::devserver
