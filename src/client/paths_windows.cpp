// Local files on Windows: the configuration lives in the roaming application-data folder, whose
// access list already keeps it to the user; paths are UTF-8 and reach the system as UTF-16.
#include "client/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "base/win_error.h"

namespace ovra::client {

const char kPathSeparator = '\\';

std::string userConfigDir() {
  PWSTR path = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK && path) out = narrow(path);
  ::CoTaskMemFree(path);
  if (out.empty()) {
    // Without the shell's answer, the environment's.
    const wchar_t* appdata = ::_wgetenv(L"APPDATA");
    if (appdata && *appdata) out = narrow(appdata);
  }
  return out;
}

std::string joinLocal(std::string a, std::string_view b) {
  if (!a.empty() && a.back() != '\\' && a.back() != '/') a += '\\';
  a += b;
  return a;
}

Error mkdirAll(const std::string& path) {
  const std::wstring w = widen(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return winError("mkdir", path, ERROR_DIRECTORY);
  }
  const auto sep = path.find_last_of("\\/");
  // Stop at a drive ("C:") or the root; they exist or cannot be made.
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
    if (Error e = mkdirAll(path.substr(0, sep))) return e;
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return winError("mkdir", path, ::GetLastError());
  }
  return {};
}

bool readWholeFile(const std::string& path, std::string& out) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string data;
  char buf[16384];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  ::CloseHandle(h);
  if (ok) out = std::move(data);
  return ok;
}

void removeFile(const std::string& path) { ::DeleteFileW(widen(path).c_str()); }

Error writePrivateFile(const std::string& path, std::string_view content, bool noFollow) {
  const std::wstring w = widen(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it names; one found in
  // place is then refused before a byte is written.
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, ::GetLastError());
  if (noFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ::CloseHandle(h);
      return winError("open", path, ERROR_CANT_ACCESS_FILE);
    }
  }
  Error err;
  FILE_END_OF_FILE_INFO eof{};
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) err = winError("truncate", path, ::GetLastError());
  std::size_t off = 0;
  while (!err && off < content.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - off, 1u << 20));
    if (!::WriteFile(h, content.data() + off, chunk, &n, nullptr)) err = winError("write", path, ::GetLastError());
    off += n;
  }
  if (!::CloseHandle(h) && !err) err = winError("close", path, ::GetLastError());
  return err;
}

}  // namespace ovra::client
