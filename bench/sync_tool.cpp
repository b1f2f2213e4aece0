// Runs one engine operation on real files so a script can time it against standard tools.
//   sync_tool chunk FILE          chunk and digest a file; prints the chunk count
//   sync_tool manifest DIR        build a manifest; prints the entry count
//   sync_tool hash FILE...        digest whole files (the manifest's per-file work)
//   sync_tool delta OLD NEW OUT   chunk OLD, delta NEW against it, apply to OLD into OUT;
//                                 prints the delta size and the time of each step
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "sync/chunker.h"
#include "sync/delta.h"
#include "sync/manifest.h"

using namespace ovra::sync;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int failWith(const ovra::Error& e) {
  fmt::print(stderr, "error: {}\n", e.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: sync_tool chunk|manifest|hash|delta ARGS\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "chunk") {
    auto r = ChunkFile(argv[2]);
    if (!r) return failWith(r.error());
    fmt::print("{} chunks\n", r->Chunks.size());
    return 0;
  }
  if (mode == "manifest") {
    auto m = BuildManifest(argv[2]);
    if (!m) return failWith(m.error());
    fmt::print("{} entries\n", m->Entries.size());
    return 0;
  }
  if (mode == "hash") {
    for (int i = 2; i < argc; ++i) {
      auto h = hashFile(argv[i]);
      if (!h) return failWith(h.error());
      fmt::print("{}  {}\n", *h, argv[i]);
    }
    return 0;
  }
  if (mode == "delta" && argc == 5) {
    auto t0 = std::chrono::steady_clock::now();
    auto old = ChunkFile(argv[2]);
    if (!old) return failWith(old.error());
    const double tChunk = secondsSince(t0);
    t0 = std::chrono::steady_clock::now();
    auto delta = ComputeDelta(argv[3], *old);
    if (!delta) return failWith(delta.error());
    const double tCompute = secondsSince(t0);
    t0 = std::chrono::steady_clock::now();
    if (auto e = ApplyDelta(argv[2], argv[4], *delta)) return failWith(e);
    const double tApply = secondsSince(t0);
    size_t dataBytes = 0, ops = 0;
    for (size_t pos = 0; pos < delta->size(); ++ops) {
      if (static_cast<uint8_t>((*delta)[pos]) == OpCopy) {
        pos += 13;
      } else {
        uint32_t n = 0;
        for (int k = 1; k <= 4; ++k) n = (n << 8) | static_cast<uint8_t>((*delta)[pos + k]);
        dataBytes += n;
        pos += 5 + n;
      }
    }
    fmt::print("delta_bytes={} literal_bytes={} ops={} chunk_old_s={:.3f} compute_s={:.3f} "
               "apply_s={:.3f}\n",
               delta->size(), dataBytes, ops, tChunk, tCompute, tApply);
    return 0;
  }
  fmt::print(stderr, "unknown mode {}\n", mode);
  return 2;
}
