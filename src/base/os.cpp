/*
 * OS helpers: move assignment for the Fd handle, whole-file reads and environment lookup.
 */
#include "base/os.h"

#include <fcntl.h>

#include <cstdlib>

namespace ovra {

Fd& Fd::operator=(Fd&& o) noexcept {
  // The self check keeps x = std::move(x) from resetting the descriptor it is about to keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

Result<std::string> readFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY);
  if (!f) return fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = readSome(f->get(), buf, sizeof buf, path);
    if (!n) return fail(n.error());
    // A zero-byte read ends the file.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace ovra
