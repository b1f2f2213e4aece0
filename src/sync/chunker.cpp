#include "sync/chunker.h"

#include <fcntl.h>

#include <bit>
#include <cerrno>
#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from an "undefined" register that its flow analysis reports
// as maybe uninitialized; the value is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "sync/blake2.h"
#include "sync/blake2b_multi.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"

namespace ovra::sync {

namespace {

struct Tables {
  std::array<uint32_t, 256> t;
  std::array<uint32_t, 256> t1;  // t rotated left by one, for two bytes per dependent step
  Tables() {
    uint64_t state = 0x123456789ABCDEF0ULL;
    for (int i = 0; i < 256; ++i) {
      state = state * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL;
      t[i] = static_cast<uint32_t>(state >> 32);
      t1[i] = std::rotl(t[i], 1);
    }
  }
};

// Built before the first chunking, at load time, as every side does.
const Tables kTables;

// The hash of the 64 bytes ending at p (inclusive): what the rolling hash holds at p whenever at
// least 64 bytes have been rolled in since the last reset.
inline uint32_t windowHash(const uint8_t* p) {
  const uint32_t* t = kTables.t.data();
  uint32_t h = 0;
  for (const uint8_t* q = p - (BuzhashWindow - 1); q <= p; ++q) h = std::rotl(h, 1) ^ t[*q];
  return h;
}

// Rolls the hash from position `from` (whose hash is h) across [from + 1, last] and returns the
// first position whose hash has no bit of the mask set, or nullptr. The window's leaving byte is
// read 64 bytes back in the same buffer, so the caller keeps 64 bytes of history before the data.
//
// The loop waits only on the rotate-xor chain of the hash; two positions per link of that chain
// (h[p+1] = rotl(h[p-1], 2) ^ rotl(u[p], 1) ^ u[p+1], with u[p] the table terms of the entering
// and leaving bytes) halve its length. The empty asm keeps the compiler from folding the chain
// value into the middle of the table terms, which would lengthen the chain again.
inline const uint8_t* findCut(const uint8_t* from, const uint8_t* last, uint32_t& h) {
  const uint32_t* t = kTables.t.data();
  const uint32_t* t1 = kTables.t1.data();
  constexpr int W = BuzhashWindow;
  const uint8_t* p = from + 1;
  uint32_t hv = h;
  while (p + 3 <= last) {
    const uint32_t u0 = t[p[0]] ^ t[p[-W]];
    uint32_t v1 = t1[p[0]] ^ t1[p[-W]] ^ t[p[1]] ^ t[p[1 - W]];
    const uint32_t u2 = t[p[2]] ^ t[p[2 - W]];
    uint32_t v3 = t1[p[2]] ^ t1[p[2 - W]] ^ t[p[3]] ^ t[p[3 - W]];
    asm("" : "+r"(v1), "+r"(v3));
    const uint32_t h0 = std::rotl(hv, 1) ^ u0;
    const uint32_t h1 = std::rotl(hv, 2) ^ v1;
    const uint32_t h2 = std::rotl(h1, 1) ^ u2;
    const uint32_t h3 = std::rotl(h1, 2) ^ v3;
    if (!((h0 & ChunkMask) && (h1 & ChunkMask) && (h2 & ChunkMask) && (h3 & ChunkMask)))
        [[unlikely]] {
      const uint32_t hs[4] = {h0, h1, h2, h3};
      for (int k = 0; k < 4; ++k) {
        if ((hs[k] & ChunkMask) == 0) {
          h = hs[k];
          return p + k;
        }
      }
    }
    hv = h3;
    p += 4;
  }
  for (; p <= last; ++p) {
    hv = std::rotl(hv, 1) ^ t[p[0]] ^ t[p[-W]];
    if ((hv & ChunkMask) == 0) {
      h = hv;
      return p;
    }
  }
  h = hv;
  return nullptr;
}

#if defined(__x86_64__)
// The same search 64 positions at a time with AVX-512. The rolling hash is linear: over a run
// of positions, h[i] = rotl(h[start-1], i+1) ^ XOR over m <= i of rotl(u[m], i-m), where u[m] is
// the table term of the byte entering and the one leaving at m. Table terms come from four byte
// planes of the table with byte permutes, the inner XOR is a prefix scan across the 16 lanes
// of a register, and the four registers of a run are chained through their last lane.
#define OVRA_VEC_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct alignas(64) Planes {
  uint8_t b[4][256];  // b[k][v] = byte k of table[v]
  uint8_t order[64];  // input order that makes the byte unpacking below come out in sequence
  uint32_t rot[16];   // 1..16
  Planes() {
    for (int k = 0; k < 4; ++k) {
      for (int v = 0; v < 256; ++v) b[k][v] = static_cast<uint8_t>(kTables.t[v] >> (8 * k));
    }
    for (int l = 0; l < 4; ++l) {
      for (int m = 0; m < 4; ++m) {
        for (int r = 0; r < 4; ++r) order[16 * l + 4 * m + r] = static_cast<uint8_t>(16 * m + 4 * l + r);
      }
    }
    for (int i = 0; i < 16; ++i) rot[i] = static_cast<uint32_t>(i + 1);
  }
};
const Planes kPlanes;

// Table terms of 64 consecutive bytes, as four registers of 16 positions each, in order.
OVRA_VEC_TARGET inline void tableTerms(const uint8_t* p, __m512i out[4]) {
  const __m512i x = _mm512_permutexvar_epi8(_mm512_load_si512(kPlanes.order), _mm512_loadu_si512(p));
  const __mmask64 high = _mm512_movepi8_mask(x);
  __m512i plane[4];
  for (int k = 0; k < 4; ++k) {
    const uint8_t* t = kPlanes.b[k];
    const __m512i lo = _mm512_permutex2var_epi8(_mm512_load_si512(t), x, _mm512_load_si512(t + 64));
    const __m512i hi =
        _mm512_permutex2var_epi8(_mm512_load_si512(t + 128), x, _mm512_load_si512(t + 192));
    plane[k] = _mm512_mask_blend_epi8(high, lo, hi);
  }
  const __m512i l01 = _mm512_unpacklo_epi8(plane[0], plane[1]);
  const __m512i h01 = _mm512_unpackhi_epi8(plane[0], plane[1]);
  const __m512i l23 = _mm512_unpacklo_epi8(plane[2], plane[3]);
  const __m512i h23 = _mm512_unpackhi_epi8(plane[2], plane[3]);
  out[0] = _mm512_unpacklo_epi16(l01, l23);
  out[1] = _mm512_unpackhi_epi16(l01, l23);
  out[2] = _mm512_unpacklo_epi16(h01, h23);
  out[3] = _mm512_unpackhi_epi16(h01, h23);
}

OVRA_VEC_TARGET const uint8_t* findCutAvx512(const uint8_t* from, const uint8_t* last,
                                             uint32_t& h) {
  const uint8_t* p = from + 1;
  if (last - p < 63) return findCut(from, last, h);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi32(static_cast<int>(ChunkMask));
  const __m512i rot = _mm512_loadu_si512(kPlanes.rot);
  const __m512i lastLane = _mm512_set1_epi32(15);
  __m512i leaving[4];
  tableTerms(p - BuzhashWindow, leaving);
  __m512i carry = _mm512_set1_epi32(static_cast<int>(h));
  while (last - p >= 63) {
    __m512i entering[4];
    tableTerms(p, entering);
    __m512i hv[4];
    __mmask16 hit[4];
    for (int j = 0; j < 4; ++j) {
      __m512i s = _mm512_xor_si512(entering[j], leaving[j]);
      s = _mm512_xor_si512(s, _mm512_rol_epi32(_mm512_alignr_epi32(s, zero, 15), 1));
      s = _mm512_xor_si512(s, _mm512_rol_epi32(_mm512_alignr_epi32(s, zero, 14), 2));
      s = _mm512_xor_si512(s, _mm512_rol_epi32(_mm512_alignr_epi32(s, zero, 12), 4));
      s = _mm512_xor_si512(s, _mm512_rol_epi32(_mm512_alignr_epi32(s, zero, 8), 8));
      hv[j] = _mm512_xor_si512(s, _mm512_rolv_epi32(carry, rot));
      hit[j] = _mm512_testn_epi32_mask(hv[j], mask);
      carry = _mm512_permutexvar_epi32(lastLane, hv[j]);
      leaving[j] = entering[j];
    }
    const uint64_t any = uint64_t{hit[0]} | (uint64_t{hit[1]} << 16) |
                         (uint64_t{hit[2]} << 32) | (uint64_t{hit[3]} << 48);
    if (any != 0) [[unlikely]] {
      const int i = __builtin_ctzll(any);
      alignas(64) uint32_t lanes[16];
      _mm512_store_si512(lanes, hv[i / 16]);
      h = lanes[i % 16];
      return p + i;
    }
    p += 64;
  }
  h = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(carry)));
  return findCut(p - 1, last, h);
}

#undef OVRA_VEC_TARGET

using FindCutFn = const uint8_t* (*)(const uint8_t*, const uint8_t*, uint32_t&);
FindCutFn pickFindCut() {
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) {
    return findCutAvx512;
  }
  return findCut;
}
#else
using FindCutFn = const uint8_t* (*)(const uint8_t*, const uint8_t*, uint32_t&);
FindCutFn pickFindCut() { return findCut; }
#endif

const FindCutFn kFindCut = pickFindCut();

}  // namespace

namespace detail {
const uint8_t* findCutScalar(const uint8_t* from, const uint8_t* last, uint32_t& h) {
  return findCut(from, last, h);
}
const uint8_t* findCutFast(const uint8_t* from, const uint8_t* last, uint32_t& h) {
  return kFindCut(from, last, h);
}
}  // namespace detail

namespace {

}  // namespace

const std::array<uint32_t, 256>& buzhashTable() { return kTables.t; }

void buzhash::update(uint8_t b) {
  const uint8_t out = window[pos];
  window[pos] = b;
  pos = (pos + 1) % BuzhashWindow;
  if (count < BuzhashWindow) {
    ++count;
    hash = std::rotl(hash, 1) ^ kTables.t[b];
  } else {
    hash = std::rotl(hash, 1) ^ kTables.t[b] ^ kTables.t[out];
  }
}

void buzhash::reset() {
  window.fill(0);
  pos = 0;
  hash = 0;
  count = 0;
}

namespace {

// Finds cut positions. Holds only the rolling state; the digest is fed separately from the cut
// list, so the two can run on different threads.
class CutFinder {
 public:
  // data[-64 .. -1] must hold the 64 bytes before data[0] (zeros at the start of the file).
  // Appends the absolute positions (inclusive ends) of the cuts that fall in this span.
  void scan(const uint8_t* data, size_t n, uint64_t consumed, std::vector<uint64_t>& cuts) {
    const uint64_t bufEnd = consumed + n;
    while (true) {
      // The first position a cut may fall on, and the one where the size forces it.
      const uint64_t earliest = chunkStart_ + ChunkMinSize - 1;
      const uint64_t forced = chunkStart_ + ChunkMaxSize - 1;
      if (earliest >= bufEnd) return;
      uint64_t scanFrom;
      if (hashedAt_ != kNone && hashedAt_ < bufEnd) {
        scanFrom = hashedAt_;  // continue rolling from a known hash
      } else {
        // A fresh chunk: the bytes before its 2048th cannot end it, and the hash there depends
        // only on the 64 bytes before, so rolling starts right there.
        scanFrom = earliest;
        h_ = windowHash(data + (earliest - consumed));
        if ((h_ & ChunkMask) == 0) {
          cut(earliest, cuts);
          continue;
        }
      }
      const uint64_t last = std::min<uint64_t>(forced, bufEnd - 1);
      // scanFrom may be the last byte of the previous span, which the history still holds.
      const uint8_t* from =
          data + (static_cast<int64_t>(scanFrom) - static_cast<int64_t>(consumed));
      const uint8_t* found = kFindCut(from, data + (last - consumed), h_);
      if (found != nullptr) {
        cut(consumed + static_cast<uint64_t>(found - data), cuts);
      } else if (last == forced) {
        cut(forced, cuts);
      } else {
        hashedAt_ = last;
        return;
      }
    }
  }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  void cut(uint64_t at, std::vector<uint64_t>& cuts) {
    cuts.push_back(at);
    chunkStart_ = at + 1;
    hashedAt_ = kNone;
  }

  uint64_t chunkStart_ = 0;
  uint64_t hashedAt_ = kNone;  // absolute position whose window hash h_ holds
  uint32_t h_ = 0;
};

// Feeds the digest in spans between cuts and records the chunks.
class ChunkDigester {
 public:
  explicit ChunkDigester(std::vector<ChunkChecksum>& out) : out_(out) {}

  void feed(const uint8_t* data, size_t n, uint64_t consumed, const std::vector<uint64_t>& cuts) {
    size_t fed = 0;
    for (uint64_t at : cuts) {
      const size_t idx = static_cast<size_t>(at - consumed);
      digest_.update(data + fed, idx + 1 - fed);
      fed = idx + 1;
      emit(at);
    }
    if (fed < n) digest_.update(data + fed, n - fed);
  }

  void finish(uint64_t total) {
    if (total > chunkStart_) emit(total - 1);
  }

 private:
  void emit(uint64_t endInclusive) {
    out_.push_back(ChunkChecksum{static_cast<int64_t>(chunkStart_),
                                 static_cast<int32_t>(endInclusive + 1 - chunkStart_),
                                 digest_.finishHex()});
    chunkStart_ = endInclusive + 1;
  }

  std::vector<ChunkChecksum>& out_;
  Blake2b256 digest_;
  uint64_t chunkStart_ = 0;
};

constexpr size_t kHist = BuzhashWindow;

// A read buffer with room for the window's history in front of the data.
struct Block {
  std::unique_ptr<uint8_t[]> storage;
  uint8_t* data = nullptr;
  size_t n = 0;
  uint64_t consumed = 0;
  std::vector<uint64_t> cuts;

  explicit Block(size_t cap) : storage(new uint8_t[kHist + cap]), data(storage.get() + kHist) {
    std::memset(storage.get(), 0, kHist);
  }
  // Puts the last 64 bytes of `prev` (its history included, for short reads) before data.
  void takeHistoryFrom(const Block& prev) {
    std::memcpy(storage.get(), prev.data + prev.n - kHist, kHist);
  }
};

// Reads into the block until it holds `want` bytes, the file ends, or the size found at the
// start is reached; b.n is 0 at the end of the file.
Error fillBlock(int fd, Block& b, size_t want, uint64_t consumed, uint64_t fileSize,
                const std::string& path) {
  b.n = 0;
  b.consumed = consumed;
  b.cuts.clear();
  while (b.n < want && consumed + b.n < fileSize) {
    auto got = readSome(fd, b.data + b.n, want - b.n, path);
    if (!got) return got.error();
    if (*got == 0) break;
    b.n += *got;
  }
  return {};
}

// Large files. Chunk digests are independent of each other, so once the cuts of a block are
// known, each chunk is a task that either thread may digest. The main thread reads and finds
// cuts, and digests whenever the ring of blocks is full; a second thread only digests. The two
// share the work, so chunking and digesting together take about half their single-thread
// time. Memory stays fixed: four 1 MiB blocks.
Error chunkPipelined(int fd, uint64_t fileSize, const std::string& path,
                     std::vector<ChunkChecksum>& chunks, uint64_t& total) {
  constexpr size_t kBlockSize = 1 << 20;
  constexpr size_t kBlocks = 4;
  struct Slot {
    Block block{kBlockSize};
    int refs = 0;  // tasks that read it, plus one while the scanner may still need its bytes
  };
  struct Span {
    const uint8_t* p;
    size_t n;
    Slot* slot;
  };
  struct Task {
    std::vector<Span> spans;  // one, or two for a chunk that crosses into the next block
    ChunkChecksum* out;
  };
  std::vector<std::unique_ptr<Slot>> slots;
  for (size_t i = 0; i < kBlocks; ++i) slots.push_back(std::make_unique<Slot>());

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue;
  size_t running = 0;
  bool done = false;
  // Element addresses in a deque survive push_back, so tasks can point at their result.
  std::deque<ChunkChecksum> results;

  // A batch of chunks digested side by side in vector lanes.
  constexpr size_t kBatch = 64;
  auto runBatch = [](std::vector<Task>& batch) {
    blake2b::Job jobs[kBatch];
    uint8_t digests[kBatch][32];
    for (size_t i = 0; i < batch.size(); ++i) {
      jobs[i].count = static_cast<int>(batch[i].spans.size());
      for (int k = 0; k < jobs[i].count; ++k) {
        jobs[i].pieces[k] = {batch[i].spans[k].p, batch[i].spans[k].n};
      }
      jobs[i].out = digests[i];
    }
    blake2b::digestMany(jobs, batch.size());
    for (size_t i = 0; i < batch.size(); ++i) batch[i].out->Hash = hexLower(digests[i], 32);
  };
  // Takes up to a batch of tasks and runs them outside the lock; false when there are none.
  // Lock held on entry and on return.
  auto helpOnce = [&](std::unique_lock<std::mutex>& lock, std::vector<Task>& batch) {
    if (queue.empty()) return false;
    batch.clear();
    while (!queue.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    ++running;
    lock.unlock();
    runBatch(batch);
    lock.lock();
    --running;
    for (const Task& t : batch) {
      for (const Span& sp : t.spans) --sp.slot->refs;
    }
    cv.notify_all();
    return true;
  };

  // Without a second thread (none to be had) the reading thread digests everything itself: it
  // helps whenever the ring is full and drains the queue at the end.
  std::thread worker;
  try {
    worker = std::thread([&] {
      std::vector<Task> batch;
      std::unique_lock lock(mu);
      while (true) {
        if (helpOnce(lock, batch)) continue;
        if (done) return;
        cv.wait(lock);
      }
    });
  } catch (const std::system_error&) {
  }
  std::vector<Task> ownBatch;

  CutFinder finder;
  Error err;
  uint64_t consumed = 0;
  uint64_t chunkStart = 0;
  // Blocks that hold bytes of the chunk not yet cut, oldest first, each with one reference.
  // The last one also supplies the next block's window history.
  std::vector<Slot*> held;
  std::vector<Task> fresh;
  size_t next = 0;

  auto makeTask = [&](uint64_t endExclusive) {
    Task t;
    for (Slot* h : held) {
      const Block& hb = h->block;
      const uint64_t from = std::max(chunkStart, hb.consumed);
      const uint64_t to = std::min(endExclusive, hb.consumed + hb.n);
      if (from < to) {
        t.spans.push_back({hb.data + (from - hb.consumed), static_cast<size_t>(to - from), h});
      }
    }
    results.push_back(ChunkChecksum{static_cast<int64_t>(chunkStart),
                                    static_cast<int32_t>(endExclusive - chunkStart), {}});
    t.out = &results.back();
    chunkStart = endExclusive;
    return t;
  };
  // Queues tasks and lets go of blocks whose bytes are all in tasks. Lock held.
  auto publish = [&] {
    for (Task& t : fresh) {
      for (const Span& sp : t.spans) ++sp.slot->refs;
      queue.push_back(std::move(t));
    }
    fresh.clear();
    while (!held.empty() && held.front()->block.consumed + held.front()->block.n <= chunkStart &&
           held.size() > 1) {
      --held.front()->refs;
      held.erase(held.begin());
    }
  };

  while (consumed < fileSize) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mu);
      while (true) {
        for (size_t i = 0; i < kBlocks && !slot; ++i) {
          Slot* s = slots[(next + i) % kBlocks].get();
          if (s->refs == 0) slot = s;
        }
        if (slot) break;
        if (!helpOnce(lock, ownBatch)) cv.wait(lock);
      }
      slot->refs = 1;
    }
    ++next;
    Block& b = slot->block;
    if (!held.empty()) b.takeHistoryFrom(held.back()->block);
    held.push_back(slot);
    if ((err = fillBlock(fd, b, kBlockSize, consumed, fileSize, path))) break;
    if (b.n == 0) break;
    finder.scan(b.data, b.n, consumed, b.cuts);
    for (uint64_t at : b.cuts) fresh.push_back(makeTask(at + 1));
    consumed += b.n;
    {
      std::lock_guard lock(mu);
      publish();
    }
    cv.notify_all();
  }
  if (!err && chunkStart < consumed) fresh.push_back(makeTask(consumed));
  {
    std::unique_lock lock(mu);
    if (!err) publish();
    if (err) queue.clear();
    while (helpOnce(lock, ownBatch)) {
    }
    done = true;
    cv.notify_all();
    cv.wait(lock, [&] { return running == 0; });
  }
  if (worker.joinable()) worker.join();
  if (err) return err;
  chunks.assign(std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  total = consumed;
  return {};
}

}  // namespace

namespace {

Result<FileChunkChecksums> chunkOpened(Fd fd, const std::string& filePath) {
  FileInfo st;
  if (int err = statFd(fd.get(), st)) return fail(osError("stat", filePath, err));
  const uint64_t fileSize = st.size > 0 ? static_cast<uint64_t>(st.size) : 0;

  FileChunkChecksums result;
  result.Path = baseName(filePath);
  if (fileSize == 0) return result;
  result.Chunks.reserve(static_cast<size_t>(fileSize / 8192 + 1));

  uint64_t total = 0;
  if (fileSize >= kPipelineThreshold) {
    if (Error e = chunkPipelined(fd.get(), fileSize, filePath, result.Chunks, total)) {
      return fail(e);
    }
    return result;
  }

  Block block(ChunkReadBufferSize);
  CutFinder finder;
  ChunkDigester digester(result.Chunks);
  while (total < fileSize) {
    auto got = readSome(fd.get(), block.data, ChunkReadBufferSize, filePath);
    if (!got) return fail(got.error());
    const size_t n = *got;
    if (n == 0) break;
    block.cuts.clear();
    finder.scan(block.data, n, total, block.cuts);
    digester.feed(block.data, n, total, block.cuts);
    // Keep the window's history for the next read.
    if (n >= kHist) {
      std::memcpy(block.storage.get(), block.data + n - kHist, kHist);
    } else {
      std::memmove(block.storage.get(), block.storage.get() + n, kHist - n);
      std::memcpy(block.storage.get() + kHist - n, block.data, n);
    }
    total += n;
  }
  digester.finish(total);
  return result;
}

}  // namespace

Result<FileChunkChecksums> ChunkFile(const std::string& filePath) {
  auto opened = openFile(filePath, O_RDONLY);
  if (!opened) return fail(opened.error());
  return chunkOpened(std::move(*opened), filePath);
}

Result<FileChunkChecksums> ChunkFileBeneath(const std::string& basePath, std::string_view rel) {
  Contained c;
  if (!containPath(basePath, rel, c) || c.rel == ".") {
    return fail(newError("invalid delta path: {}", rel));
  }
  auto parent = openParentBeneath(basePath, c.rel, false, 0755);
  if (!parent) return fail(parent.error());
  int fd = openAt(parent->dir.get(), parent->name, openflag::Read);
  if (fd < 0) return fail(osError("open", c.target, errno));
  return chunkOpened(Fd(fd), c.target);
}

}  // namespace ovra::sync
