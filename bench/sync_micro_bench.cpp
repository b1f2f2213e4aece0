// Micro-benchmarks of the engine's hot paths. The digest is measured beside libsodium's
// generichash on the same buffer, so the report reads as a ratio on this machine.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "sync/blake2.h"
#include "sync/blake2b_multi.h"
#include "sync/chunker.h"
#include "sync/delta.h"

namespace {

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A file in the temporary folder for the life of the process.
class TempFile {
 public:
  TempFile(const std::string& data) {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovra-sync-bench-XXXXXX";
    int fd = ::mkstemp(path_.data());
    ::close(fd);
    std::ofstream(path_, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_Blake2bOurs(benchmark::State& state) {
  const std::string data = randomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    ovra::sync::Blake2b256 h;
    h.update(data.data(), data.size());
    benchmark::DoNotOptimize(h.finishHex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake2bOurs)->Arg(1 << 20);

void BM_Blake2bLibsodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const std::string data = randomBytes(static_cast<size_t>(state.range(0)), 1);
  unsigned char out[32];
  for (auto _ : state) {
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake2bLibsodium)->Arg(1 << 20);

// Eight 10 KiB chunks, one digest at a time and in vector lanes.
void BM_ChunkDigests(benchmark::State& state) {
  const std::string data = randomBytes(8 * 10240, 4);
  ovra::sync::blake2b::Job jobs[8];
  uint8_t out[8][32];
  for (int i = 0; i < 8; ++i) {
    jobs[i].pieces[0] = {reinterpret_cast<const uint8_t*>(data.data()) + i * 10240, 10240};
    jobs[i].count = 1;
    jobs[i].out = out[i];
  }
  for (auto _ : state) {
    if (state.range(0)) {
      ovra::sync::blake2b::digestMany(jobs, 8);
    } else {
      ovra::sync::blake2b::digestManyScalar(jobs, 8);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8 * 10240);
}
BENCHMARK(BM_ChunkDigests)->ArgName("lanes")->Arg(0)->Arg(1);

// Chunking with digests, from the page cache; below and above the size where a second thread
// takes over the digests.
void BM_ChunkFile(benchmark::State& state) {
  TempFile f(randomBytes(static_cast<size_t>(state.range(0)), 2));
  for (auto _ : state) {
    auto r = ovra::sync::ChunkFile(f.path());
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChunkFile)->Arg(4 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Whole-file digest of the same data, the lower bound for chunking.
void BM_HashFileSameData(benchmark::State& state) {
  TempFile f(randomBytes(static_cast<size_t>(state.range(0)), 2));
  for (auto _ : state) {
    std::ifstream in(f.path(), std::ios::binary);
    std::string buf(1 << 18, '\0');
    ovra::sync::Blake2b256 h;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      h.update(buf.data(), static_cast<size_t>(in.gcount()));
    }
    benchmark::DoNotOptimize(h.finishHex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashFileSameData)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_FrameDecode(benchmark::State& state) {
  const std::string frame = ovra::sync::EncodeLengthPrefixed(randomBytes(1 << 16, 3));
  for (auto _ : state) benchmark::DoNotOptimize(ovra::sync::DecodeLengthPrefixed(frame));
}
BENCHMARK(BM_FrameDecode);

}  // namespace

BENCHMARK_MAIN();
