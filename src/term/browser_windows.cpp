// Opening a URL on Windows. The shell's URL handler is started with ShellExecuteW: `cmd /c start`
// would cut the URL at the first "&" (and take other characters as its own syntax), so it would
// not reach the browser unchanged.
#include "term/browser.h"

#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "base/win_error.h"

namespace ovra::term {

std::string browserSafeURL(const std::string& url) {
  // Characters that a Windows command line cannot carry inside one argument are sent
  // percent-encoded; a URL means the same with them encoded.
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c == '"' || c == ' ' || c < 0x20 || c == 0x7F) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error openBrowser(const std::string& url) {
  // The shell hands any other scheme (file:, custom ones) to whatever program claims it.
  if (!isWebURL(url)) return Error::New("only http and https URLs are opened");
  const std::wstring target = widen(browserSafeURL(url));
  // No console of its own, no wait: the handler runs on while the session goes on.
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return Error::New(fmt::format("open {}: ShellExecute failed with code {}", url, rc));
  return {};
}

}  // namespace ovra::term
