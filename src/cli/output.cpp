#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ovra::cli {

namespace {
std::string scaled(int64_t n, const char* smallUnit) {
  const double d = static_cast<double>(n);
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", d / 1073741824.0);
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", d / 1048576.0);
  if (n < 1024) return fmt::format("{} {}", n, smallUnit);
  return fmt::format("{:.1f} KB", d / 1024.0);
}
}  // namespace

std::string formatSize(int64_t n) { return scaled(n, "B"); }
std::string formatBytes(int64_t n) { return scaled(n, "bytes"); }

Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail(Error::New("$HOME is not defined"));
  return std::string(h);
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(osError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace ovra::cli
