// The engine's file operations that the Windows build carries (the backup file's reads):
// descriptors are the C runtime's (base/os).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "base/win_error.h"
#include "sync/safe_fs.h"

namespace ovra::sync {

const Error ErrSymlinkInPath = Error::New("symbolic link in path");
const Error ErrEOF = Error::New("EOF");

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

}  // namespace ovra::sync
