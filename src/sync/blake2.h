// Unkeyed BLAKE2b with a 32-byte digest, the digest every chunk and manifest entry carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/blake2b_impl.h"

namespace ovra::sync {

constexpr size_t kDigestSize = 32;

class Blake2b256 {
 public:
  Blake2b256() { blake2b::init(state_, kDigestSize); }
  void update(const void* data, size_t len) {
    blake2b::update(state_, static_cast<const uint8_t*>(data), len);
  }
  // Writes the digest as 64 lower-case hex digits and starts over for the next input.
  std::string finishHex();

 private:
  blake2b::State state_;
};

std::string hexLower(const unsigned char* bytes, size_t len);

}  // namespace ovra::sync
