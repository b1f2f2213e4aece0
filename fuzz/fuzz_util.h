// Helpers shared by the fuzz targets.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace ovra::fuzz {

// A broken property: print it and abort, which libFuzzer records as a crash with its input.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::ovra::fuzz::broken(#cond))

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh folder under the temporary directory, removed with its content.
using Scratch = ovra::testing::TempDir;

// An anonymous in-memory file holding `content`, positioned at offset 0.
inline int memFile(std::string_view content) {
  int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) broken("memfd_create");
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) broken("write memfd");
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace ovra::fuzz
