// Content-defined chunking: a file is cut where a rolling hash of the 64 bytes before a position
// has its low 13 bits zero (between 2048 and 65536 bytes per chunk), and every chunk carries the
// BLAKE2b-256 digest of its bytes. Both sides of a sync cut with these exact parameters, so an
// edit moves only the boundaries near it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovra::sync {

constexpr int BuzhashWindow = 64;
constexpr int64_t ChunkMinSize = 2048;
constexpr int64_t ChunkMaxSize = 65536;
constexpr uint32_t ChunkMask = 0x1FFF;
// ChunkFile reads through one buffer of this size.
constexpr size_t ChunkReadBufferSize = 65536;
// From this size on, ChunkFile reads into a ring of four 1 MiB buffers in place of the single
// one, and digests whole chunks in vector lanes on two threads while it reads and finds cuts.
constexpr uint64_t kPipelineThreshold = 2u << 20;

// 256 values from a fixed 64-bit LCG (upper halves of successive states), the same on every side.
const std::array<uint32_t, 256>& buzhashTable();

// The rolling hash one byte at a time. ChunkFile computes the same values without this ring (it
// reads the leaving byte from its data buffer); this form is the reference the fast path is held
// to, and what a caller needing an incremental hash uses.
struct buzhash {
  std::array<uint8_t, BuzhashWindow> window{};
  int pos = 0;
  uint32_t hash = 0;
  int count = 0;

  void update(uint8_t b);
  void reset();
};

struct ChunkChecksum {
  int64_t Offset = 0;
  int32_t Size = 0;
  std::string Hash;  // 64 lower-case hex digits

  friend bool operator==(const ChunkChecksum&, const ChunkChecksum&) = default;
};

struct FileChunkChecksums {
  std::string Path;  // last element of the chunked path; callers may put a relative path here
  std::vector<ChunkChecksum> Chunks;

  friend bool operator==(const FileChunkChecksums&, const FileChunkChecksums&) = default;
};

// Chunks the file at filePath in one sequential pass. Open, size and read errors come back
// unchanged ("open <path>: ..."). Follows a symbolic link to its target.
Result<FileChunkChecksums> ChunkFile(const std::string& filePath);

// ChunkFile for `rel` below `basePath`, with rel as the peer named it: the containment rule
// first ("invalid delta path: <rel>"), then no folder below the base is passed through a
// symbolic link (the error names it); a final link to a file is read like the file, as the
// manifest lists it.
Result<FileChunkChecksums> ChunkFileBeneath(const std::string& basePath, std::string_view rel);

namespace detail {
// The search for the next cut by content, for tests that hold the vector form (where the
// processor has it) to the plain one. `from` holds hash h; positions from + 1 .. last are
// examined, and 64 bytes before each must be readable.
const uint8_t* findCutScalar(const uint8_t* from, const uint8_t* last, uint32_t& h);
const uint8_t* findCutFast(const uint8_t* from, const uint8_t* last, uint32_t& h);
}  // namespace detail

}  // namespace ovra::sync
