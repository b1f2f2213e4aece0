// On Windows the configuration lives in the roaming application-data folder, whose access list
// already keeps it to its user, so ownership and mode checks have no counterpart; what remains is
// never reading or writing the token through a link (any reparse point) put in its place.
#include <windows.h>

#include <random>

#include <fmt/format.h>

#include "base/os.h"
#include "base/win_error.h"
#include "client/private_files.h"

namespace ovra::client {

namespace {

bool isReparsePoint(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

Error checkPrivateDir(const std::string&) { return {}; }

Result<std::optional<std::string>> readPrivateFile(const std::string& path, bool followLinks) {
  if (!followLinks && isReparsePoint(path)) {
    return fail(Error::New(fmt::format("refusing {}: it is a symbolic link", path)));
  }
  auto data = readFile(path);
  if (!data) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*data));
}

Error replacePrivateFile(const std::string& path, std::string_view content) {
  std::random_device rd;
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = fmt::format("{}.tmp{:08x}", path, rd());
    h = ::CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return winError("open", tmp, ::GetLastError());
    }
  }
  if (h == INVALID_HANDLE_VALUE) return winError("open", tmp, ERROR_FILE_EXISTS);
  Error err;
  std::size_t off = 0;
  while (!err && off < content.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - off, 1u << 20));
    if (!::WriteFile(h, content.data() + off, chunk, &n, nullptr)) err = winError("write", tmp, ::GetLastError());
    off += n;
  }
  if (!::CloseHandle(h) && !err) err = winError("close", tmp, ::GetLastError());
  // Replacing the name replaces a link standing there, never what it points to.
  if (!err && !::MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    err = winError("rename", path, ::GetLastError());
  }
  if (err) ::DeleteFileW(widen(tmp).c_str());
  return err;
}

}  // namespace ovra::client
