// ApplyDelta on arbitrary deltas against a small fixed old file: it never writes outside its
// folder, and a failure leaves the target as it was with no temporary file behind.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "fuzz_util.h"
#include "sync/delta.h"

using namespace ovra;

namespace {

const std::string kOld = "The quick brown fox jumps over the lazy dog.\n0123456789abcdef";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the delta describes, computed independently of ApplyDelta; nothing when it is invalid.
std::optional<std::string> expected(std::string_view d) {
  std::string out;
  size_t pos = 0;
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(d[at + i]);
    return v;
  };
  while (pos < d.size()) {
    if (d[pos] == 1) {
      if (pos + 13 > d.size()) return std::nullopt;
      uint64_t off = be(pos + 1, 8), len = be(pos + 9, 4);
      // A COPY of nothing is valid wherever it points.
      if (len > 0 && (off > kOld.size() || len > kOld.size() - off)) return std::nullopt;
      if (len > 0) out.append(kOld, off, len);
      pos += 13;
    } else if (d[pos] == 2) {
      if (pos + 5 > d.size()) return std::nullopt;
      uint64_t n = be(pos + 1, 4);
      if (pos + 5 + n > d.size()) return std::nullopt;
      out.append(d.substr(pos + 5, n));
      pos += 5 + n;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view delta = fuzz::bytes(data, size);
  fuzz::Scratch dir;
  const std::string target = dir.path() + "/file";
  std::ofstream(target, std::ios::binary) << kOld;

  Error err = sync::ApplyDelta(target, target, delta);
  auto want = expected(delta);
  FUZZ_CHECK(bool(err) == !want.has_value());
  FUZZ_CHECK(slurp(target) == (err ? kOld : *want));
  // Only the target is left in the folder.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    FUZZ_CHECK(e.path().filename() == "file");
    ++entries;
  }
  FUZZ_CHECK(entries == 1);
  return 0;
}
