// Opening a URL in the user's default browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "term/terminal.h"

namespace ovra::term {

// Whether the URL is an http or https one (scheme in any letter case).
bool isWebURL(std::string_view url);

// Starts the desktop's URL opener (xdg-open, looked up on PATH) with the URL as its one argument,
// without a shell and without waiting for it; the opener is reaped in the background once it
// ends. An error means that the opener could not be started, or that the URL is not a web URL:
// the opener hands any other (file:, custom schemes) to whatever program claims it, so those
// are never passed on.
Error openBrowser(const std::string& url);

// Like openBrowser, from inside a raw-mode session: the terminal's previous mode is put back for
// the opener (when `raw` is active) and raw mode is switched on again afterwards. When the opener
// cannot be started, "\r\nPlease open: <url>\r\n" goes to standard output. Reports nothing else.
void openURLInBrowser(const std::string& url, RawMode* raw);

// The opener's path: an executable named `name` in one of PATH's folders, or empty.
std::string lookPath(const std::string& name);

// The URL as handed to the Windows URL handler: characters a command line cannot carry inside
// one argument (double quote, blank, control characters) percent-encoded, the rest unchanged.
std::string browserSafeURL(const std::string& url);

}  // namespace ovra::term
