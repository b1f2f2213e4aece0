/*
 * Strips keyed requests to open a URL from terminal output that arrives in pieces. feed puts any
 * bytes held back from the previous call in front of the new input, then copies everything up to
 * each ESC. At each ESC it decides whether a request to open a URL begins there; a complete
 * request with the right key and an acceptable URL is removed, and its URL is appended for the
 * caller. A possible start of a request at the end of the input waits in pending_ until the next
 * feed or flush.
 */
#include "devserver/open_url_filter.h"

#include <sodium.h>

namespace ovra::devserver {

namespace {

// Rejects empty URLs, URLs over 4096 bytes, and URLs containing C0 control bytes or DEL, so a URL
// cannot carry its own escape or terminator.
bool validUrl(std::string_view url) {
  if (url.empty() || url.size() > 4096) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string OpenUrlFilter::feed(std::string_view in, std::vector<std::string>& urls) {
  // The held bytes go first, so a request split across reads is parsed as one; for example, a held
  // "\x1b]77" followed by "70;key;u\a" makes a whole request.
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(in);
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    size_t p = data.find('\x1b', i);
    if (p == std::string::npos) {
      out.append(data, i, std::string::npos);
      break;
    }
    out.append(data, i, p - i);
    std::string_view rest = std::string_view(data).substr(p);
    if (rest.size() < kMarker.size()) {
      if (kMarker.starts_with(rest)) {
        pending_ = std::string(rest);
        break;
      }
      out += '\x1b';
      i = p + 1;
      continue;
    }
    if (!rest.starts_with(kMarker)) {
      out += '\x1b';
      i = p + 1;
      continue;
    }
    size_t bodyStart = kMarker.size();
    size_t end = std::string_view::npos, termLen = 0;
    for (size_t k = bodyStart; k < rest.size() && k < kMaxRequest; ++k) {
      if (rest[k] == '\a') {
        end = k;
        termLen = 1;
        break;
      }
      if (rest[k] == '\x1b') {
        if (k + 1 >= rest.size()) break;  // need one more byte to decide
        if (rest[k + 1] == '\\') {
          end = k;
          termLen = 2;
        }
        break;
      }
    }
    if (end == std::string_view::npos) {
      bool couldGrow = rest.size() < kMaxRequest;
      // An unterminated sequence still growing is held; one that ended otherwise is plain output.
      bool brokeOnEsc = false;
      for (size_t k = bodyStart; k < rest.size() && k < kMaxRequest; ++k) {
        if (rest[k] == '\x1b') {
          brokeOnEsc = k + 1 < rest.size();
          break;
        }
      }
      if (couldGrow && !brokeOnEsc) {
        pending_ = std::string(rest);
        break;
      }
      out += '\x1b';
      i = p + 1;
      continue;
    }
    std::string_view body = rest.substr(bodyStart, end - bodyStart);
    size_t semi = body.find(';');
    std::string_view key = semi == std::string_view::npos ? body : body.substr(0, semi);
    std::string_view url = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
    // sodium_memcmp compares in constant time and runs only once the lengths match. An empty
    // configured key never matches.
    bool keyOk = !key_.empty() && key.size() == key_.size() && sodium_memcmp(key.data(), key_.data(), key.size()) == 0;
    if (keyOk && validUrl(url)) {
      urls.emplace_back(url);
    } else {
      // A rejected request goes out whole, terminator included.
      out.append(rest.substr(0, end + termLen));
    }
    i = p + end + termLen;
  }
  return out;
}

std::string OpenUrlFilter::flush() {
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace ovra::devserver
