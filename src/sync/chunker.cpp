#include "sync/chunker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <memory>

#include "sync/blake2.h"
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
// Two positions per dependent step halve the length of the rotate-xor chain the loop waits on.
inline const uint8_t* findCut(const uint8_t* from, const uint8_t* last, uint32_t& h) {
  const uint32_t* t = kTables.t.data();
  const uint32_t* t1 = kTables.t1.data();
  const uint8_t* p = from + 1;
  uint32_t hv = h;
  while (p + 1 <= last) {
    const uint32_t u0 = t[p[0]] ^ t[p[-BuzhashWindow]];
    const uint32_t v = t1[p[0]] ^ t1[p[-BuzhashWindow]] ^ t[p[1]] ^ t[p[1 - BuzhashWindow]];
    const uint32_t h0 = std::rotl(hv, 1) ^ u0;
    const uint32_t h1 = std::rotl(hv, 2) ^ v;
    if (((h0 & ChunkMask) == 0) | ((h1 & ChunkMask) == 0)) [[unlikely]] {
      if ((h0 & ChunkMask) == 0) {
        h = h0;
        return p;
      }
      h = h1;
      return p + 1;
    }
    hv = h1;
    p += 2;
  }
  if (p <= last) {
    hv = std::rotl(hv, 1) ^ t[p[0]] ^ t[p[-BuzhashWindow]];
    if ((hv & ChunkMask) == 0) {
      h = hv;
      return p;
    }
  }
  h = hv;
  return nullptr;
}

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

Result<FileChunkChecksums> ChunkFile(const std::string& filePath) {
  auto opened = openFile(filePath, O_RDONLY);
  if (!opened) return fail(opened.error());
  Fd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", filePath, errno));
  const uint64_t fileSize = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  FileChunkChecksums result;
  result.Path = baseName(filePath);
  if (fileSize == 0) return result;
  result.Chunks.reserve(static_cast<size_t>(fileSize / 8192 + 1));

  // History (the last 64 bytes of the previous read) sits right before the data, so the byte
  // leaving the window is always addressable as data[i - 64].
  constexpr size_t kHist = BuzhashWindow;
  std::unique_ptr<uint8_t[]> storage(new uint8_t[kHist + ChunkReadBufferSize]);
  uint8_t* const data = storage.get() + kHist;
  std::memset(storage.get(), 0, kHist);

  Blake2b256 digest;
  uint64_t chunkStart = 0;  // absolute offset of the current chunk's first byte
  uint64_t consumed = 0;    // absolute offset of data[0]
  uint32_t h = 0;
  uint64_t hashedAt = UINT64_MAX;  // absolute position whose window hash h holds

  auto emit = [&](uint64_t endInclusive) {
    result.Chunks.push_back(ChunkChecksum{static_cast<int64_t>(chunkStart),
                                          static_cast<int32_t>(endInclusive + 1 - chunkStart),
                                          digest.finishHex()});
    chunkStart = endInclusive + 1;
  };

  while (consumed < fileSize) {
    auto got = readSome(fd.get(), data, ChunkReadBufferSize, filePath);
    if (!got) return fail(got.error());
    const size_t n = *got;
    if (n == 0) break;
    const uint64_t bufEnd = consumed + n;  // exclusive
    size_t fed = 0;                        // bytes of this buffer already given to the digest

    while (true) {
      // The first position a cut may fall on, and the one where the size forces it.
      const uint64_t earliest = chunkStart + ChunkMinSize - 1;
      const uint64_t forced = chunkStart + ChunkMaxSize - 1;
      if (earliest >= bufEnd) break;
      uint64_t scanFrom;
      if (hashedAt != UINT64_MAX && hashedAt + 1 >= earliest && hashedAt < bufEnd) {
        scanFrom = hashedAt;  // continue rolling from a known hash
      } else {
        scanFrom = earliest;
        h = windowHash(data + (earliest - consumed));
        hashedAt = earliest;
        if ((h & ChunkMask) == 0) {
          const size_t idx = static_cast<size_t>(earliest - consumed);
          digest.update(data + fed, idx + 1 - fed);
          fed = idx + 1;
          emit(earliest);
          hashedAt = UINT64_MAX;
          continue;
        }
      }
      const uint64_t last = std::min<uint64_t>(forced, bufEnd - 1);
      // scanFrom may be the last byte of the previous read, which the history still holds.
      const uint8_t* from = data + (static_cast<int64_t>(scanFrom) - static_cast<int64_t>(consumed));
      const uint8_t* cut = findCut(from, data + (last - consumed), h);
      uint64_t cutAt;
      if (cut != nullptr) {
        cutAt = consumed + static_cast<uint64_t>(cut - data);
      } else if (last == forced) {
        cutAt = forced;
      } else {
        hashedAt = last;
        break;
      }
      const size_t idx = static_cast<size_t>(cutAt - consumed);
      digest.update(data + fed, idx + 1 - fed);
      fed = idx + 1;
      emit(cutAt);
      hashedAt = UINT64_MAX;
    }
    if (fed < n) digest.update(data + fed, n - fed);
    // Keep the window's history for the next read.
    if (n >= kHist) {
      std::memcpy(storage.get(), data + n - kHist, kHist);
    } else {
      std::memmove(storage.get(), storage.get() + n, kHist - n);
      std::memcpy(storage.get() + kHist - n, data, n);
    }
    consumed = bufEnd;
  }
  if (consumed > chunkStart) emit(consumed - 1);
  return result;
}

}  // namespace ovra::sync
