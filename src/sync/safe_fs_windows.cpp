// The engine's file operations on Windows: descriptors are the C runtime's, opened from UTF-8
// paths through the wide-character calls, always in binary mode.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "base/win_error.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"

namespace ovra::sync {

const Error ErrSymlinkInPath = Error::New("symbolic link in path");
const Error ErrEOF = Error::New("EOF");
const Error ErrNotExist = Error::New("file does not exist");

Error pathError(std::string_view op, std::string_view path, int errnum) {
  Error e = osError(op, path, errnum);
  if (errnum == ENOENT) return Error::Wrapping(e.message(), ErrNotExist);
  return e;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::_close(fd_);
}

int Fd::close() {
  if (fd_ < 0) return 0;
  int rc = ::_close(release());
  return rc == 0 ? 0 : errno;
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  const int fd = ::_wopen(widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  return Fd(fd);
}

Result<size_t> readSome(int fd, void* buf, size_t len, std::string_view path) {
  const int n = ::_read(fd, buf, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
  if (n < 0) return fail(osError("read", path, errno));
  return static_cast<size_t>(n);
}

// A positioned read that leaves the descriptor's offset alone, so threads may share it.
Error preadFull(int fd, void* buf, size_t len, uint64_t offset, std::string_view path) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
    if (!::ReadFile(h, p, want, &got, &ov)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) return ErrEOF;
      return winError("read", path, err);
    }
    if (got == 0) return ErrEOF;
    p += got;
    len -= got;
    offset += got;
  }
  return {};
}

Error writeAll(int fd, const void* buf, size_t len, std::string_view path) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (len > 0) {
    const int n = ::_write(fd, p, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
    if (n < 0) return osError("write", path, errno);
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Error mkdirAll(const std::string& path, mode_t) {
  const std::wstring w = widen(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  const auto sep = path.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
    if (Error e = mkdirAll(path.substr(0, sep), 0)) return e;
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return winError("mkdir", path, ::GetLastError());
  }
  return {};
}

}  // namespace ovra::sync
