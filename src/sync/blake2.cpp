/*
 * Wraps the BLAKE2b core as a 32-byte hasher that resets after each digest, and formats bytes as
 * lower-case hex.
 */
#include "sync/blake2.h"

namespace ovra::sync {

std::string Blake2b256::finishHex() {
  unsigned char out[kDigestSize];
  blake2b::final(state_, out);
  blake2b::init(state_, kDigestSize);
  return hexLower(out, kDigestSize);
}

std::string hexLower(const unsigned char* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    // The high nibble comes first, so byte 0xA5 becomes "a5".
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace ovra::sync
