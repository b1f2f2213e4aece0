#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/os.h"

namespace ovra::cli {

// Results go to standard output, warnings to standard error; both unbuffered enough that the order
// a user sees matches the order of events.
inline void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
template <class... A>
void outf(fmt::format_string<A...> f, A&&... a) { out(fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void warnf(fmt::format_string<A...> f, A&&... a) {
  std::fflush(stdout);
  const std::string s = fmt::format(f, std::forward<A>(a)...);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// "512 B", "1.5 KB", "1.0 MB", "5.0 GB": sizes at powers of 1024.
std::string formatSize(int64_t n);
// The same with "bytes" below 1 KB, for transfer summaries.
std::string formatBytes(int64_t n);

}  // namespace ovra::cli
