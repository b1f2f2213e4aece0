/*
 * Implements BLAKE2b's init, update and final over a State whose 128-byte buffer holds the newest
 * input that has not yet been compressed. update compresses only blocks it knows are not the last
 * one. That lets final compress the buffered remainder with the final flag set and only its real
 * byte count added to the counter. compress works on local copies of the chaining words and writes
 * them back once after a run of blocks. Digest words are written little-endian whatever the host
 * byte order.
 */
#include "sync/blake2b_impl.h"

#include <bit>
#include <cstring>

namespace ovra::sync::blake2b {

namespace {

// Reads a little-endian 64-bit word; memcpy allows unaligned input, and the byte swap is compiled
// in only on big-endian hosts.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

#define OVRA_B2_G(r, i, a, b, c, d)          \
  do {                                       \
    a = a + b + m[kSigma[r][2 * i + 0]];     \
    d = std::rotr(d ^ a, 32);                \
    c = c + d;                               \
    b = std::rotr(b ^ c, 24);                \
    a = a + b + m[kSigma[r][2 * i + 1]];     \
    d = std::rotr(d ^ a, 16);                \
    c = c + d;                               \
    b = std::rotr(b ^ c, 63);                \
  } while (0)

#define OVRA_B2_ROUND(r)                        \
  do {                                          \
    OVRA_B2_G(r, 0, v0, v4, v8, v12);           \
    OVRA_B2_G(r, 1, v1, v5, v9, v13);           \
    OVRA_B2_G(r, 2, v2, v6, v10, v14);          \
    OVRA_B2_G(r, 3, v3, v7, v11, v15);          \
    OVRA_B2_G(r, 4, v0, v5, v10, v15);          \
    OVRA_B2_G(r, 5, v1, v6, v11, v12);          \
    OVRA_B2_G(r, 6, v2, v7, v8, v13);           \
    OVRA_B2_G(r, 7, v3, v4, v9, v14);           \
  } while (0)

// Compresses `blocks` consecutive 128-byte blocks; the counter advances by 128 before each
// one, and `last` marks the final block of the input.
void compress(State& s, const uint8_t* in, size_t blocks, uint64_t lastLen, bool last) {
  uint64_t h0 = s.h[0], h1 = s.h[1], h2 = s.h[2], h3 = s.h[3];
  uint64_t h4 = s.h[4], h5 = s.h[5], h6 = s.h[6], h7 = s.h[7];
  for (size_t blk = 0; blk < blocks; ++blk, in += 128) {
    const bool isLast = last && blk + 1 == blocks;
    // The counter counts message bytes, so a short last block adds its real length and not the
    // zero padding.
    const uint64_t inc = isLast ? lastLen : 128;
    s.t[0] += inc;
    // Carries into the high counter word when the low word wraps around.
    if (s.t[0] < inc) ++s.t[1];
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(in + 8 * i);
    uint64_t v0 = h0, v1 = h1, v2 = h2, v3 = h3, v4 = h4, v5 = h5, v6 = h6, v7 = h7;
    uint64_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
    uint64_t v12 = kIV[4] ^ s.t[0], v13 = kIV[5] ^ s.t[1];
    // Inverting word 14 is the final-block flag.
    uint64_t v14 = isLast ? ~kIV[6] : kIV[6], v15 = kIV[7];
    OVRA_B2_ROUND(0);
    OVRA_B2_ROUND(1);
    OVRA_B2_ROUND(2);
    OVRA_B2_ROUND(3);
    OVRA_B2_ROUND(4);
    OVRA_B2_ROUND(5);
    OVRA_B2_ROUND(6);
    OVRA_B2_ROUND(7);
    OVRA_B2_ROUND(8);
    OVRA_B2_ROUND(9);
    OVRA_B2_ROUND(10);
    OVRA_B2_ROUND(11);
    // Feed-forward: both halves of the work vector are folded into the old chaining value.
    h0 ^= v0 ^ v8;
    h1 ^= v1 ^ v9;
    h2 ^= v2 ^ v10;
    h3 ^= v3 ^ v11;
    h4 ^= v4 ^ v12;
    h5 ^= v5 ^ v13;
    h6 ^= v6 ^ v14;
    h7 ^= v7 ^ v15;
  }
  s.h[0] = h0, s.h[1] = h1, s.h[2] = h2, s.h[3] = h3;
  s.h[4] = h4, s.h[5] = h5, s.h[6] = h6, s.h[7] = h7;
}

#undef OVRA_B2_ROUND
#undef OVRA_B2_G

}  // namespace

void init(State& s, size_t outlen) {
  for (int i = 0; i < 8; ++i) s.h[i] = kIV[i];
  // Parameter block: digest length, no key, fanout 1, depth 1.
  s.h[0] ^= 0x01010000ULL ^ static_cast<uint64_t>(outlen);
  s.t[0] = s.t[1] = 0;
  s.buflen = 0;
  s.outlen = outlen;
}

void update(State& s, const uint8_t* in, size_t len) {
  if (len == 0) return;
  // The last block is compressed only in final (it carries the final flag), so a full buffer
  // waits until more input shows it is not the last.
  const size_t fill = 128 - s.buflen;
  // Only input that overflows the buffer proves the buffered block is not the last, so input that
  // exactly fills the buffer stays there.
  if (len > fill) {
    std::memcpy(s.buf + s.buflen, in, fill);
    compress(s, s.buf, 1, 128, false);
    s.buflen = 0;
    in += fill;
    len -= fill;
    if (len > 128) {
      // (len - 1) / 128 always keeps at least one byte back: from a fresh state, 428 bytes
      // compress the buffer and 2 blocks and leave 44, while 384 bytes compress the buffer and 1
      // block and leave a full 128 buffered.
      const size_t blocks = (len - 1) / 128;
      compress(s, in, blocks, 128, false);
      in += blocks * 128;
      len -= blocks * 128;
    }
  }
  std::memcpy(s.buf + s.buflen, in, len);
  s.buflen += len;
}

void final(State& s, uint8_t* out) {
  // Zero padding follows the buffered bytes; for an empty message the whole block is zeros and the
  // counter stays 0.
  std::memset(s.buf + s.buflen, 0, 128 - s.buflen);
  compress(s, s.buf, 1, s.buflen, true);
  uint8_t full[64];
  for (int i = 0; i < 8; ++i) store64(full + 8 * i, s.h[i]);
  // Only outlen bytes of the 64-byte state are returned, and the state is not reset here, so a
  // further update needs init first.
  std::memcpy(out, full, s.outlen);
}

}  // namespace ovra::sync::blake2b
