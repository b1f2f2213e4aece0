/*
 * Windows versions of the error helpers. It turns errno values, system codes and socket codes into
 * reason text with a lower-case first letter, and converts between UTF-8 and UTF-16. winError
 * builds the same "op path: reason" text as osError and chains file-not-found and path-not-found
 * onto ErrNotExist.
 */
#include <winsock2.h>
#include <windows.h>

#include <cctype>
#include <cstring>

#include "base/error.h"
#include "base/win_error.h"

namespace ovra {

namespace {
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
}  // namespace

std::string errnoText(int errnum) {
  const char* s = std::strerror(errnum);
  return lowerFirst(s ? s : "unknown error");
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call passes no buffer and returns the UTF-16 length; the second fills a string of
  // exactly that length.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  // Same two-call sizing as widen, in the other direction.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string winErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0,
                   nullptr);
  std::string s;
  if (text) {
    s = narrow(text);
    ::LocalFree(text);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  // A code with no system message still gets text, such as "system error 12345".
  if (s.empty()) s = "system error " + std::to_string(code);
  return lowerFirst(s);
}

std::string socketErrorText(int code) {
  // Common socket failures use the wording Unix tools print; any other code falls back to the
  // system message.
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    default: return winErrorText(static_cast<unsigned long>(code));
  }
}

Error winError(std::string_view op, std::string_view path, unsigned long code) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(winErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::Wrapping(std::move(text), ErrNotExist);
  return Error::New(std::move(text));
}

}  // namespace ovra
