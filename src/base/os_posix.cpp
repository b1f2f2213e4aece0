/*
 * The POSIX side of the OS layer. Calls the system may interrupt are retried on EINTR, and
 * failures go through osError with the operation and path. openFile hands out an Fd; readSome and
 * writeAll take the raw number from get(), so the Fd must outlive those calls.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os.h"

namespace ovra {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // release() clears fd_ before the close runs, so a failed close is reported once and the
  // destructor does not close the same number again.
  int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", path, errno));
  return Fd(fd);
}

Result<size_t> readSome(int fd, void* buf, size_t len, std::string_view path) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(osError("read", path, errno));
  }
}

Error writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a terminal or pipe another program set non-blocking
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, -1);
        continue;
      }
      return osError("write", path, errno);
    }
    // A short write leaves the rest in data: 10 bytes with n = 4 leaves 6 for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  const auto slash = path.find_last_of('/');
  // For "/a/b" this recurses into "/a", whose only slash is at index 0, so the recursion stops
  // there and the root itself is never made.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(path.substr(0, slash), perm)) return e;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // errno is saved before stat, which may overwrite it.
    int err = errno;
    // Someone else may have made it meanwhile; only a folder will do.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, err);
  }
  return {};
}

Result<std::string> homeDir() {
  std::string h = env("HOME");
  if (h.empty()) return fail(Error::New("$HOME is not defined"));
  return h;
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  return {};
}

const char kPathSeparator = '/';

std::string joinPath(std::string a, std::string_view b) {
  if (!a.empty() && a.back() != '/') a += '/';
  a += b;
  return a;
}

// Empty here, so callers fall back to their own rules for the folder.
std::string appDataDir() { return {}; }

}  // namespace ovra
