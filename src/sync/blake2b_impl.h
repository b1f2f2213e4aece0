// BLAKE2b (RFC 7693), unkeyed, with a variable digest length. Our own compression function:
// on the machines we measured, libsodium's runtime-selected vector code hashes large files at
// about half the speed of the standard b2sum tool, and whole-file digests are the bulk of a
// manifest's cost. The tests hold this implementation to libsodium and to b2sum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra::sync::blake2b {

struct State {
  uint64_t h[8];
  uint64_t t[2];
  uint8_t buf[128];
  size_t buflen;
  size_t outlen;
};

void init(State& s, size_t outlen);
void update(State& s, const uint8_t* in, size_t len);
void final(State& s, uint8_t* out);

}  // namespace ovra::sync::blake2b
