// The OS layer on the Windows C runtime: descriptors are the runtime's, opened from UTF-16 paths
// so that any UTF-8 path reaches the file system unchanged.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "base/os.h"
#include "base/win_error.h"

namespace ovra {

void Fd::reset() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  int rc = ::_close(release());
  return rc == 0 ? 0 : errno;
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  // Only the owner read and write bits mean anything to the runtime: 0600 gives both, 0400 read
  // only, and a mode with neither bit (such as 0) falls back to read and write, so a newly created
  // file can still be written.
  const int pmode = (mode & 0400 ? _S_IREAD : 0) | (mode & 0200 ? _S_IWRITE : 0);
  // _O_BINARY stops newline translation and _O_NOINHERIT keeps the descriptor out of child
  // processes.
  const int fd = ::_wopen(widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode ? pmode : _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(osError("open", path, errno));
  return Fd(fd);
}

Result<size_t> readSome(int fd, void* buf, size_t len, std::string_view path) {
  // _read takes an unsigned count and returns an int, so a request is capped at INT_MAX bytes; the
  // caller sees a shorter read and asks again.
  const int n = ::_read(fd, buf, static_cast<unsigned>(len > INT_MAX ? INT_MAX : len));
  if (n < 0) return fail(osError("read", path, errno));
  return static_cast<size_t>(n);
}

Error writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    // Pieces of at most 1 GiB keep the count within the int the runtime returns; a short write is
    // picked up by the next pass.
    const unsigned chunk = static_cast<unsigned>(data.size() > (1u << 30) ? (1u << 30) : data.size());
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return osError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// perm is not used: CreateDirectoryW gets null security attributes, so the new folder gets the
// default security.
Error mkdirAll(const std::string& path, mode_t) {
  const std::wstring w = widen(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  const auto sep = path.find_last_of("\\/");
  // A drive ("C:") or the root exists or cannot be made.
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
    // For "C:\a\b" this recurses into "C:\a" and stops there, because that path's separator sits
    // at index 2 after a drive letter.
    if (Error e = mkdirAll(path.substr(0, sep), 0)) return e;
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    // The code is taken before the second GetFileAttributesW, which may replace the thread's last
    // error.
    const DWORD e = ::GetLastError();
    // Someone else may have made it meanwhile; only a folder will do.
    const DWORD now = ::GetFileAttributesW(w.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return winError("mkdir", path, e);
  }
  return {};
}

Error removeFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) {
    const DWORD e = ::GetLastError();
    // A missing file and a missing parent folder both mean nothing is left to remove.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return winError("remove", path, e);
  }
  return {};
}

const char kPathSeparator = '\\';

std::string joinPath(std::string a, std::string_view b) {
  // Either separator counts as an ending: "C:/x" + "y" gives "C:/x\y".
  if (!a.empty() && a.back() != '\\' && a.back() != '/') a += '\\';
  a += b;
  return a;
}

std::string appDataDir() {
  PWSTR path = nullptr;
  std::string out;
  // The shell allocates the string; it is freed on the next line whether or not the call
  // succeeded.
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK && path) out = narrow(path);
  ::CoTaskMemFree(path);
  // Without the shell's answer, the environment's.
  if (out.empty()) out = env("APPDATA");
  return out;
}

Result<std::string> homeDir() {
  std::string h = env("USERPROFILE");
  if (h.empty()) return fail(Error::New("%userprofile% is not defined"));
  return h;
}

}  // namespace ovra
