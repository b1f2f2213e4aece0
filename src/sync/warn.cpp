/*
 * Prints the skipped-link warning to standard error and flushes it at once.
 */
#include "sync/warn.h"

#include <fmt/format.h>

#include <cstdio>

namespace ovra::sync {

void warnSkippedLink(std::string_view rel) {
  fmt::print(stderr, "Warning: skipping symbolic link {}\n", rel);
  std::fflush(stderr);
}

}  // namespace ovra::sync
