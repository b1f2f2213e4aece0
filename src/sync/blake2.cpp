#include "sync/blake2.h"

#include <cstdlib>

namespace ovra::sync {

namespace {
// sodium_init picks the fastest compression function for this CPU; without it the portable
// one is used, which is markedly slower on large files.
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
}  // namespace

Blake2b256::Blake2b256() {
  static SodiumInit once;
  restart();
}

void Blake2b256::restart() { crypto_generichash_init(&state_, nullptr, 0, kDigestSize); }

void Blake2b256::update(const void* data, size_t len) {
  crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), len);
}

std::string Blake2b256::finishHex() {
  unsigned char out[kDigestSize];
  crypto_generichash_final(&state_, out, kDigestSize);
  restart();
  return hexLower(out, kDigestSize);
}

std::string hexLower(const unsigned char* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace ovra::sync
