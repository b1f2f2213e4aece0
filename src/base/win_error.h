// Windows system errors in the program's own form: "op path: reason", the reason in lower case
// without the system's closing full stop.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra {

// The system's text for a GetLastError() code.
std::string winErrorText(unsigned long code);
Error winError(std::string_view op, std::string_view path, unsigned long code);

// A Winsock error in the lower-case words network tools use ("connection refused").
std::string socketErrorText(int code);

// UTF-8 <-> UTF-16 for the system's wide-character calls.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

}  // namespace ovra
