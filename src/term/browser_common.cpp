// What the browser opener does alike on every platform.
#include <cctype>

#include "base/quote.h"
#include "term/browser.h"
#include "term/cancel.h"

namespace ovra::term {

bool isWebURL(std::string_view url) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

void openURLInBrowser(const std::string& url, RawMode* raw) {
  // The mode is put back only if it was active on entry, so a null or inactive RawMode is never
  // touched.
  const bool wasRaw = raw && raw->active();
  if (wasRaw) raw->restore();
  if (openBrowser(url)) {
    const std::string msg = "\r\nPlease open: " + escapeControls(url) + "\r\n";
    writeAll(1, msg.data(), msg.size());
  }
  if (wasRaw) raw->reapply();
}

}  // namespace ovra::term
