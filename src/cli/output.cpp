/*
 * Renders a byte count at powers of 1024 with one decimal, e.g. 1536 gives 1536/1024 = "1.5 KB";
 * counts below 1024, negatives included, print as integers with the caller's unit.
 */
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

}  // namespace ovra::cli
