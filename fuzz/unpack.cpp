// UnpackFiles on arbitrary tar streams: whatever the archive holds, nothing appears outside the
// base folder. The base lies inside a fresh folder that must hold only the base afterwards.
#include <filesystem>

#include "fuzz_util.h"
#include "sync/tar.h"

using namespace ovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the way of extraction; the rest is the archive.
  const bool atomic = data[0] & 1;
  std::string_view archive = fuzz::bytes(data + 1, size - 1);
  fuzz::Scratch outer;
  const std::string base = outer.path() + "/base";
  std::filesystem::create_directory(base);

  size_t pos = 0;
  sync::ByteReader reader = [&](char* buf, size_t cap) -> Result<size_t> {
    // Small pieces, so that headers and contents straddle reads.
    size_t n = std::min({cap, archive.size() - pos, size_t(700)});
    std::copy_n(archive.data() + pos, n, buf);
    pos += n;
    return n;
  };
  sync::UnpackOptions opts;
  opts.atomic = atomic;
  (void)sync::UnpackFiles(reader, base, opts);

  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(outer.path())) {
    FUZZ_CHECK(e.path().filename() == "base");
    FUZZ_CHECK(e.is_directory() && !e.is_symlink());
    ++entries;
  }
  FUZZ_CHECK(entries == 1);
  // Nothing below the base is a link: links in the archive are skipped.
  for (const auto& e : std::filesystem::recursive_directory_iterator(base)) FUZZ_CHECK(!e.is_symlink());
  return 0;
}
