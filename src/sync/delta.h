// Copy-and-insert deltas between two versions of a file, and the length-prefixed frame that
// carries deltas and JSON records over the sync channel.
//
// Delta bytes: operations back to back, no header or trailer.
//   COPY: 0x01, offset (u64 BE), length (u32 BE)   -- bytes of the old file
//   DATA: 0x02, n (u32 BE), n literal bytes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/chunker.h"

namespace ovra::sync {

constexpr uint8_t OpCopy = 1;
constexpr uint8_t OpData = 2;

using Bytes = std::string;  // raw bytes; std::string for cheap appends and views

void appendCopyOp(Bytes& delta, int64_t offset, int32_t size);
void appendDataOp(Bytes& delta, std::string_view data);

// One operation per chunk of the new file: a COPY of the first old chunk with the same digest,
// else the chunk's bytes. The digest is trusted without comparing bytes.
Result<Bytes> ComputeDelta(const std::string& newFilePath, const FileChunkChecksums& oldChecksums);

// Rebuilds newFilePath from oldFilePath and delta, all or nothing: the output goes to a fresh
// ".delta-*" file (0600) beside the target and is renamed over it only when complete, with the
// old file's permission bits. Both paths may be the same file. Meant for paths the local user
// chose; for a path that came from the peer use ApplyDeltaBeneath.
Error ApplyDelta(const std::string& oldFilePath, const std::string& newFilePath,
                 std::string_view delta);

// ApplyDelta for `rel` below `basePath`, in place (old and new are the same file), with rel as
// the peer sent it: the containment rule is applied first ("invalid delta path: <rel>"), no
// folder below the base is passed through a symbolic link (the error, wrapped in "open old
// file: ", names the link), and a final link is replaced by the new file, never written through.
Error ApplyDeltaBeneath(const std::string& basePath, std::string_view rel, std::string_view delta);

Bytes EncodeLengthPrefixed(std::string_view data);
// Frames `data` where it is: the prefix goes in front of its bytes, so a large delta is not held
// twice (the string usually has room to spare from its growth).
void FrameInPlace(Bytes& data);
// The payload of a frame (a view into data); bytes after it are ignored.
Result<std::string_view> DecodeLengthPrefixed(std::string_view data);

}  // namespace ovra::sync
