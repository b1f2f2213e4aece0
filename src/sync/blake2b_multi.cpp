/*
 * Computes a 32-byte unkeyed BLAKE2b digest for each job in a batch, where a job is up to two
 * pieces hashed as one message. digestMany chooses between eight AVX-512 lanes, four AVX2 lanes
 * and a scalar loop over init, update and final, by batch size and processor support. In the
 * vector paths each lane has a Lane that tracks its place across the pieces, and nextBlock hands
 * it one 128-byte block per step. The chaining words are stored transposed, so word i of all lanes
 * loads as one register. A lane whose job ends writes its digest and takes the next job at once.
 */
#include "sync/blake2b_multi.h"

#include <algorithm>
#include <cstring>

#include "sync/blake2b_impl.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from an "undefined" register that its flow analysis reports
// as maybe uninitialized; the value is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace ovra::sync::blake2b {

// Each job is hashed on its own through the incremental API, so the pieces hash exactly as their
// concatenation would.
void digestManyScalar(Job* jobs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    State s;
    init(s, 32);
    for (int k = 0; k < jobs[i].count; ++k) update(s, jobs[i].pieces[k].p, jobs[i].pieces[k].n);
    final(s, jobs[i].out);
  }
}

#if defined(__x86_64__)

namespace {

// Four 64-bit words fill one 256-bit AVX2 register.
constexpr int kLanes = 4;

// Where one lane stands in its job.
struct Lane {
  // Null marks an idle lane once the batch has no job left for it.
  Job* job = nullptr;
  uint64_t total = 0;     // bytes of the whole job
  uint64_t done = 0;      // bytes compressed so far
  int piece = 0;          // piece holding the next byte
  size_t inPiece = 0;     // offset of the next byte in that piece
  // Staging area for a block that is short or spans two pieces; compress reads it in the same loop
  // step that fills it.
  alignas(32) uint8_t tmp[128];
};

// Steps past spent and empty pieces, leaving piece on one with bytes left or equal to count.
void skipSpentPieces(Lane& l) {
  while (l.piece < l.job->count && l.inPiece == l.job->pieces[l.piece].n) {
    ++l.piece;
    l.inPiece = 0;
  }
}

// The next 128-byte block of a lane: a pointer into the data when it lies whole in one piece,
// else a zero-padded copy in the lane's buffer (the last block, or one that straddles pieces).
// Returns the number of message bytes in it.
size_t nextBlock(Lane& l, const uint8_t*& block) {
  const uint64_t left = l.total - l.done;
  // Message bytes in this block: 128 for all but the last, so a 300-byte job gives 128, 128, then
  // 44.
  const size_t want = left < 128 ? static_cast<size_t>(left) : 128;
  skipSpentPieces(l);
  // A full block that lies wholly in the current piece is used in place, without a copy. want is
  // tested first, so pieces[piece] is not read once the job has no bytes left. With pieces of 100
  // and 200 bytes, the first block is copied (100 + 28) and the second points into the second
  // piece.
  if (want == 128 && l.job->pieces[l.piece].n - l.inPiece >= 128) {
    block = l.job->pieces[l.piece].p + l.inPiece;
    l.inPiece += 128;
  } else {
    // Zeroing first supplies the padding of a short last block; an empty job yields one all-zero
    // block with want 0.
    std::memset(l.tmp, 0, sizeof l.tmp);
    size_t got = 0;
    while (got < want) {
      skipSpentPieces(l);
      const Piece& q = l.job->pieces[l.piece];
      const size_t take = std::min(want - got, q.n - l.inPiece);
      std::memcpy(l.tmp + got, q.p + l.inPiece, take);
      got += take;
      l.inPiece += take;
    }
    block = l.tmp;
  }
  // The caller takes done reaching total as the sign of the last block.
  l.done += want;
  return want;
}

#define OVRA_TARGET __attribute__((target("avx2")))

OVRA_TARGET inline __m256i ror32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
OVRA_TARGET inline __m256i ror24(__m256i x) {
  const __m256i r = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5,
                                     6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, r);
}
OVRA_TARGET inline __m256i ror16(__m256i x) {
  const __m256i r = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4,
                                     5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, r);
}
// Rotates right by 63 as a shift right by 63 OR'ed with x + x, which is a shift left by one.
OVRA_TARGET inline __m256i ror63(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

#define OVRA_G(r, i, a, b, c, d)                                                   \
  do {                                                                             \
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), m[kSigma[r][2 * i]]);             \
    d = ror32(_mm256_xor_si256(d, a));                                             \
    c = _mm256_add_epi64(c, d);                                                    \
    b = ror24(_mm256_xor_si256(b, c));                                             \
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), m[kSigma[r][2 * i + 1]]);         \
    d = ror16(_mm256_xor_si256(d, a));                                             \
    c = _mm256_add_epi64(c, d);                                                    \
    b = ror63(_mm256_xor_si256(b, c));                                             \
  } while (0)

#define OVRA_ROUND(r)                   \
  do {                                  \
    OVRA_G(r, 0, v0, v4, v8, v12);      \
    OVRA_G(r, 1, v1, v5, v9, v13);      \
    OVRA_G(r, 2, v2, v6, v10, v14);     \
    OVRA_G(r, 3, v3, v7, v11, v15);     \
    OVRA_G(r, 4, v0, v5, v10, v15);     \
    OVRA_G(r, 5, v1, v6, v11, v12);     \
    OVRA_G(r, 6, v2, v7, v8, v13);      \
    OVRA_G(r, 7, v3, v4, v9, v14);      \
  } while (0)

// One compression in each lane. h[i] holds word i of the four lanes' states.
OVRA_TARGET void compress4(__m256i h[8], const uint8_t* const blocks[kLanes], __m256i t0,
                           __m256i f0) {
  __m256i m[16];
  // Transposes the four blocks 32 bytes at a time. The unpacks pair the lanes' even and odd words
  // within each 128-bit half, and the cross-half permutes gather word 4g+k of lanes 0..3 into
  // m[4g+k]. The loads are little-endian on x86-64, as load64 is.
  for (int g = 0; g < 4; ++g) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[0] + 32 * g));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[1] + 32 * g));
    const __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[2] + 32 * g));
    const __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[3] + 32 * g));
    const __m256i t0v = _mm256_unpacklo_epi64(a0, a1);
    const __m256i t1v = _mm256_unpackhi_epi64(a0, a1);
    const __m256i t2v = _mm256_unpacklo_epi64(a2, a3);
    const __m256i t3v = _mm256_unpackhi_epi64(a2, a3);
    m[4 * g + 0] = _mm256_permute2x128_si256(t0v, t2v, 0x20);
    m[4 * g + 1] = _mm256_permute2x128_si256(t1v, t3v, 0x20);
    m[4 * g + 2] = _mm256_permute2x128_si256(t0v, t2v, 0x31);
    m[4 * g + 3] = _mm256_permute2x128_si256(t1v, t3v, 0x31);
  }
  __m256i v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  __m256i v8 = _mm256_set1_epi64x(static_cast<int64_t>(kIV[0]));
  __m256i v9 = _mm256_set1_epi64x(static_cast<int64_t>(kIV[1]));
  __m256i v10 = _mm256_set1_epi64x(static_cast<int64_t>(kIV[2]));
  __m256i v11 = _mm256_set1_epi64x(static_cast<int64_t>(kIV[3]));
  // t0 is each lane's byte count including this block; f0 is all ones in lanes on their final
  // block, giving the scalar code's inverted word 14.
  __m256i v12 = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<int64_t>(kIV[4])), t0);
  __m256i v13 = _mm256_set1_epi64x(static_cast<int64_t>(kIV[5]));  // counters stay below 2^64
  __m256i v14 = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<int64_t>(kIV[6])), f0);
  __m256i v15 = _mm256_set1_epi64x(static_cast<int64_t>(kIV[7]));
  OVRA_ROUND(0);
  OVRA_ROUND(1);
  OVRA_ROUND(2);
  OVRA_ROUND(3);
  OVRA_ROUND(4);
  OVRA_ROUND(5);
  OVRA_ROUND(6);
  OVRA_ROUND(7);
  OVRA_ROUND(8);
  OVRA_ROUND(9);
  OVRA_ROUND(10);
  OVRA_ROUND(11);
  // Feed-forward, as in the scalar compress, lane by lane.
  h[0] = _mm256_xor_si256(h[0], _mm256_xor_si256(v0, v8));
  h[1] = _mm256_xor_si256(h[1], _mm256_xor_si256(v1, v9));
  h[2] = _mm256_xor_si256(h[2], _mm256_xor_si256(v2, v10));
  h[3] = _mm256_xor_si256(h[3], _mm256_xor_si256(v3, v11));
  h[4] = _mm256_xor_si256(h[4], _mm256_xor_si256(v4, v12));
  h[5] = _mm256_xor_si256(h[5], _mm256_xor_si256(v5, v13));
  h[6] = _mm256_xor_si256(h[6], _mm256_xor_si256(v6, v14));
  h[7] = _mm256_xor_si256(h[7], _mm256_xor_si256(v7, v15));
}

#undef OVRA_ROUND
#undef OVRA_G

OVRA_TARGET void digestManyAvx2(Job* jobs, size_t n) {
  // hs[i][j] is word i of lane j, so row hs[i] loads straight into the register compress4 takes;
  // the aligned load and store need the 32-byte alignment.
  alignas(32) uint64_t hs[8][kLanes];
  alignas(32) uint64_t t0s[kLanes] = {};
  alignas(32) uint64_t f0s[kLanes] = {};
  Lane lanes[kLanes];
  // Idle lanes compress this zero block, and their results are never read.
  static const uint8_t kZero[128] = {};
  size_t nextJob = 0;
  int active = 0;

  // Gives lane j the next job, or leaves it idle when none remain, and sets up the same parameter
  // block that init does for a 32-byte digest.
  auto start = [&](int j) {
    Lane& l = lanes[j];
    l = Lane{};
    if (nextJob == n) return;
    l.job = &jobs[nextJob++];
    for (int k = 0; k < l.job->count; ++k) l.total += l.job->pieces[k].n;
    for (int i = 0; i < 8; ++i) hs[i][j] = kIV[i];
    hs[0][j] ^= 0x01010000ULL ^ 32;  // 32-byte digest, no key
    t0s[j] = 0;
    ++active;
  };
  // When there are fewer jobs than lanes, the extra lanes start idle; active counts only the lanes
  // that hold a job.
  for (int j = 0; j < kLanes; ++j) start(j);

  __m256i h[8];
  // Each pass compresses one block in every lane and stops when no lane holds a job, so jobs of
  // different lengths finish in different passes.
  while (active > 0) {
    const uint8_t* blocks[kLanes];
    bool last[kLanes] = {};
    for (int j = 0; j < kLanes; ++j) {
      Lane& l = lanes[j];
      if (!l.job) {
        blocks[j] = kZero;
        f0s[j] = 0;
        continue;
      }
      const size_t got = nextBlock(l, blocks[j]);
      // The counter is advanced before compressing, so it includes this block's bytes, as in the
      // scalar compress.
      t0s[j] += got;
      // A zero-length job is last on its first block, matching the scalar final on an empty
      // buffer.
      last[j] = l.done == l.total;
      f0s[j] = last[j] ? ~uint64_t{0} : 0;
    }
    // The state goes back through hs at each step because start writes a refilled lane's words
    // there.
    for (int i = 0; i < 8; ++i) h[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hs[i]));
    compress4(h, blocks, _mm256_load_si256(reinterpret_cast<const __m256i*>(t0s)),
              _mm256_load_si256(reinterpret_cast<const __m256i*>(f0s)));
    for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(hs[i]), h[i]);
    for (int j = 0; j < kLanes; ++j) {
      if (!last[j]) continue;
      // The first four words, copied in x86-64's little-endian order, are the 32-byte digest; each
      // job writes only through its own out pointer, so the order in which jobs finish does not
      // matter.
      for (int i = 0; i < 4; ++i) std::memcpy(lanes[j].job->out + 8 * i, &hs[i][j], 8);
      --active;
      // Refilling at once keeps the lane busy while longer jobs run on in the other lanes.
      start(j);
    }
  }
}

#undef OVRA_TARGET

// The same with eight lanes and the native 64-bit rotate of AVX-512.
#define OVRA_TARGET512 __attribute__((target("avx512f")))

#define OVRA_G8(r, i, a, b, c, d)                                               \
  do {                                                                          \
    a = _mm512_add_epi64(_mm512_add_epi64(a, b), m[kSigma[r][2 * i]]);          \
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);                           \
    c = _mm512_add_epi64(c, d);                                                 \
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);                           \
    a = _mm512_add_epi64(_mm512_add_epi64(a, b), m[kSigma[r][2 * i + 1]]);      \
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);                           \
    c = _mm512_add_epi64(c, d);                                                 \
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);                           \
  } while (0)

#define OVRA_ROUND8(r)                   \
  do {                                   \
    OVRA_G8(r, 0, v0, v4, v8, v12);      \
    OVRA_G8(r, 1, v1, v5, v9, v13);      \
    OVRA_G8(r, 2, v2, v6, v10, v14);     \
    OVRA_G8(r, 3, v3, v7, v11, v15);     \
    OVRA_G8(r, 4, v0, v5, v10, v15);     \
    OVRA_G8(r, 5, v1, v6, v11, v12);     \
    OVRA_G8(r, 6, v2, v7, v8, v13);      \
    OVRA_G8(r, 7, v3, v4, v9, v14);      \
  } while (0)

constexpr int kLanes8 = 8;

OVRA_TARGET512 void compress8(__m512i h[8], const uint8_t* const blocks[kLanes8], __m512i t0,
                              __m512i f0) {
  // Word w of every lane, fetched by address: the lanes' blocks lie anywhere in memory.
  alignas(64) int64_t addr[kLanes8];
  for (int j = 0; j < kLanes8; ++j) addr[j] = reinterpret_cast<int64_t>(blocks[j]);
  const __m512i base = _mm512_load_si512(addr);
  __m512i m[16];
  for (int w = 0; w < 16; ++w) {
    // With a null base and scale 1 the gather indices are absolute addresses, so adding 8w picks
    // word w of every lane's block and no transpose is needed.
    m[w] = _mm512_i64gather_epi64(_mm512_add_epi64(base, _mm512_set1_epi64(8 * w)), nullptr, 1);
  }
  __m512i v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  __m512i v8 = _mm512_set1_epi64(static_cast<int64_t>(kIV[0]));
  __m512i v9 = _mm512_set1_epi64(static_cast<int64_t>(kIV[1]));
  __m512i v10 = _mm512_set1_epi64(static_cast<int64_t>(kIV[2]));
  __m512i v11 = _mm512_set1_epi64(static_cast<int64_t>(kIV[3]));
  __m512i v12 = _mm512_xor_si512(_mm512_set1_epi64(static_cast<int64_t>(kIV[4])), t0);
  __m512i v13 = _mm512_set1_epi64(static_cast<int64_t>(kIV[5]));
  __m512i v14 = _mm512_xor_si512(_mm512_set1_epi64(static_cast<int64_t>(kIV[6])), f0);
  __m512i v15 = _mm512_set1_epi64(static_cast<int64_t>(kIV[7]));
  OVRA_ROUND8(0);
  OVRA_ROUND8(1);
  OVRA_ROUND8(2);
  OVRA_ROUND8(3);
  OVRA_ROUND8(4);
  OVRA_ROUND8(5);
  OVRA_ROUND8(6);
  OVRA_ROUND8(7);
  OVRA_ROUND8(8);
  OVRA_ROUND8(9);
  OVRA_ROUND8(10);
  OVRA_ROUND8(11);
  h[0] = _mm512_xor_si512(h[0], _mm512_xor_si512(v0, v8));
  h[1] = _mm512_xor_si512(h[1], _mm512_xor_si512(v1, v9));
  h[2] = _mm512_xor_si512(h[2], _mm512_xor_si512(v2, v10));
  h[3] = _mm512_xor_si512(h[3], _mm512_xor_si512(v3, v11));
  h[4] = _mm512_xor_si512(h[4], _mm512_xor_si512(v4, v12));
  h[5] = _mm512_xor_si512(h[5], _mm512_xor_si512(v5, v13));
  h[6] = _mm512_xor_si512(h[6], _mm512_xor_si512(v6, v14));
  h[7] = _mm512_xor_si512(h[7], _mm512_xor_si512(v7, v15));
}

#undef OVRA_ROUND8
#undef OVRA_G8

// Same scheduling as digestManyAvx2 with eight lanes; the 64-byte alignment is required by the
// aligned 512-bit loads and stores.
OVRA_TARGET512 void digestManyAvx512(Job* jobs, size_t n) {
  alignas(64) uint64_t hs[8][kLanes8];
  alignas(64) uint64_t t0s[kLanes8] = {};
  alignas(64) uint64_t f0s[kLanes8] = {};
  Lane lanes[kLanes8];
  static const uint8_t kZero[128] = {};
  size_t nextJob = 0;
  int active = 0;

  auto start = [&](int j) {
    Lane& l = lanes[j];
    l = Lane{};
    if (nextJob == n) return;
    l.job = &jobs[nextJob++];
    for (int k = 0; k < l.job->count; ++k) l.total += l.job->pieces[k].n;
    for (int i = 0; i < 8; ++i) hs[i][j] = kIV[i];
    hs[0][j] ^= 0x01010000ULL ^ 32;
    t0s[j] = 0;
    ++active;
  };
  for (int j = 0; j < kLanes8; ++j) start(j);

  __m512i h[8];
  while (active > 0) {
    const uint8_t* blocks[kLanes8];
    bool last[kLanes8] = {};
    for (int j = 0; j < kLanes8; ++j) {
      Lane& l = lanes[j];
      if (!l.job) {
        blocks[j] = kZero;
        f0s[j] = 0;
        continue;
      }
      const size_t got = nextBlock(l, blocks[j]);
      t0s[j] += got;
      last[j] = l.done == l.total;
      f0s[j] = last[j] ? ~uint64_t{0} : 0;
    }
    for (int i = 0; i < 8; ++i) h[i] = _mm512_load_si512(hs[i]);
    compress8(h, blocks, _mm512_load_si512(t0s), _mm512_load_si512(f0s));
    for (int i = 0; i < 8; ++i) _mm512_store_si512(hs[i], h[i]);
    for (int j = 0; j < kLanes8; ++j) {
      if (!last[j]) continue;
      for (int i = 0; i < 4; ++i) std::memcpy(lanes[j].job->out + 8 * i, &hs[i][j], 8);
      --active;
      start(j);
    }
  }
}

#undef OVRA_TARGET512

bool haveAvx512() {
  // The processor is queried once, on the first call, and the static keeps the answer.
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

// A batch of 3 on a machine with both extensions takes the AVX2 path, and a batch of 1 always goes
// scalar.
void digestMany(Job* jobs, size_t n) {
  // Below a few jobs the lanes would mostly idle.
  if (n >= 4 && haveAvx512()) {
    digestManyAvx512(jobs, n);
  } else if (n >= 2 && haveAvx2()) {
    digestManyAvx2(jobs, n);
  } else {
    digestManyScalar(jobs, n);
  }
}

#else

// Without the x86-64 vector code, every batch takes the scalar path.
void digestMany(Job* jobs, size_t n) { digestManyScalar(jobs, n); }

#endif

}  // namespace ovra::sync::blake2b
