// Many independent BLAKE2b-256 digests at once. Chunk digests do not depend on each other, and
// one digest alone is bound by the latency of its own add-xor-rotate chain; four side by side in
// the lanes of a vector register keep the machine busy instead. Falls back to one at a time where
// the processor lacks the vector instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra::sync::blake2b {

struct Piece {
  const uint8_t* p;
  size_t n;
};

// The digest of pieces[0..count) concatenated, written to out (32 bytes).
struct Job {
  Piece pieces[2];
  int count = 0;
  uint8_t* out = nullptr;
};

void digestMany(Job* jobs, size_t n);
// Same result without vector lanes; what digestMany is held to.
void digestManyScalar(Job* jobs, size_t n);

}  // namespace ovra::sync::blake2b
