// Unkeyed BLAKE2b with a 32-byte digest, the digest every chunk and manifest entry carries.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovra::sync {

constexpr size_t kDigestSize = 32;

class Blake2b256 {
 public:
  Blake2b256();
  void update(const void* data, size_t len);
  // Writes the digest as 64 lower-case hex digits and starts over for the next input.
  std::string finishHex();

 private:
  void restart();
  crypto_generichash_state state_;
};

std::string hexLower(const unsigned char* bytes, size_t len);

}  // namespace ovra::sync
