/*
 * Builds and applies chunk deltas: ComputeDelta chunks the new file and, for each chunk, emits a
 * COPY of a range in the old file whose chunk digest matches, or else a DATA op carrying the
 * chunk's bytes. ApplyDelta and ApplyDeltaBeneath open the old file and the target folder, then
 * applyInto writes ops into a temp file in that folder and renames it over the target. Runs of
 * adjacent COPYs are merged into one kernel copy, and replayed one by one only to name a failing
 * op. All integers are big-endian, and the length-prefix helpers use the same 4-byte framing.
 */
#include "sync/delta.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "sync/paths.h"
#include "sync/safe_fs.h"

namespace ovra::sync {

namespace {

// Most significant byte first, so 0x01020304 becomes bytes 01 02 03 04.
void putU32(Bytes& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void putU64(Bytes& out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
}

uint32_t getU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t getU64(const unsigned char* p) {
  return (uint64_t{getU32(p)} << 32) | getU32(p + 4);
}

}  // namespace

// A COPY is always 13 bytes: the op byte, an 8-byte offset into the old file and a 4-byte size.
void appendCopyOp(Bytes& delta, int64_t offset, int32_t size) {
  delta.push_back(static_cast<char>(OpCopy));
  putU64(delta, static_cast<uint64_t>(offset));
  putU32(delta, static_cast<uint32_t>(size));
}

// A DATA op is the op byte, a 4-byte length and then the bytes themselves.
void appendDataOp(Bytes& delta, std::string_view data) {
  delta.push_back(static_cast<char>(OpData));
  putU32(delta, static_cast<uint32_t>(data.size()));
  delta.append(data);
}

Result<Bytes> ComputeDelta(const std::string& newFilePath,
                           const FileChunkChecksums& oldChecksums) {
  struct OldChunk {
    int64_t offset;
    int32_t size;
  };
  // Keys are views into oldChecksums' Hash strings, which outlive the table; for a repeated digest
  // try_emplace keeps the first chunk listed.
  std::unordered_map<std::string_view, OldChunk> table;
  table.reserve(oldChecksums.Chunks.size());
  for (const auto& c : oldChecksums.Chunks) table.try_emplace(c.Hash, OldChunk{c.Offset, c.Size});

  // Chunking happens in its own pass; the file is then reopened to read back only the unmatched
  // chunks.
  auto chunks = ChunkFile(newFilePath);
  if (!chunks) return fail(wrap("chunk new file", chunks.error()));

  auto opened = openFile(newFilePath, O_RDONLY);
  if (!opened) return fail(opened.error());
  Fd fd = std::move(*opened);

  Bytes delta;
  // One buffer serves every chunk, since no chunk exceeds ChunkMaxSize.
  std::unique_ptr<char[]> buf(new char[ChunkMaxSize]);
  for (const auto& c : chunks->Chunks) {
    // A match is by digest alone, and the COPY names the old file's offset and size, not the new
    // ones.
    if (auto it = table.find(c.Hash); it != table.end()) {
      appendCopyOp(delta, it->second.offset, it->second.size);
      continue;
    }
    const auto size = static_cast<size_t>(c.Size);
    if (Error e = preadFull(fd.get(), buf.get(), size, static_cast<uint64_t>(c.Offset),
                            newFilePath)) {
      return fail(errorf("read new data at {}: {}", c.Offset, e));
    }
    appendDataOp(delta, std::string_view(buf.get(), size));
  }
  return delta;
}

namespace {

// Copies len bytes of `from` at offset to the current end of `to`. The kernel copies where it
// can; reads past the end of the old file surface as ErrEOF either way.
Error copyRange(int from, uint64_t offset, uint64_t len, int to, const std::string& fromName,
                const std::string& toName, bool& readSide) {
  uint64_t done = 0;
  bool kernelCopy = true;
  std::unique_ptr<char[]> buf;
  constexpr size_t kBuf = 256 * 1024;
  while (done < len) {
    const uint64_t at = offset + done;
    // Stops when offset plus done wraps or passes INT64_MAX, reporting it as end of file on the
    // read side.
    if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) {
      readSide = true;
      return ErrEOF;
    }
    const size_t want = static_cast<size_t>(len - done);
    if (kernelCopy) {
      int64_t n = copyFileRange(from, at, to, want);
      if (n > 0) {
        done += static_cast<uint64_t>(n);
        continue;
      }
      // A zero-byte kernel copy means the old file ended before the range did.
      if (n == 0) {
        readSide = true;
        return ErrEOF;
      }
      if (errno == EINTR) continue;
      // Unsupported here, or an I/O problem: the plain path tells the two apart.
      kernelCopy = false;
    }
    // The plain-copy buffer is allocated only once the kernel copy has been given up.
    if (!buf) buf.reset(new char[kBuf]);
    const size_t step = std::min(want, kBuf);
    int64_t n = preadSome(from, buf.get(), step, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      readSide = true;
      return osError("read", fromName, errno);
    }
    if (n == 0) {
      readSide = true;
      return ErrEOF;
    }
    // readSide false tells the caller the failure was in writing the temp file, not reading the
    // old one.
    if (Error e = writeAll(to, std::string_view(buf.get(), static_cast<size_t>(n)), toName)) {
      readSide = false;
      return e;
    }
    done += static_cast<uint64_t>(n);
  }
  return {};
}

// Steps 3 to 7 of applying: everything after the old file and the target's folder are open.
Error applyInto(Fd& old, const std::string& oldDisplay, int dirFd, const std::string& dirDisplay,
                const std::string& newName, const std::string& newDisplay,
                std::string_view delta) {
  const int oldFd = old.get();
  // The temp file lives in the target's own folder so the final rename stays within one directory.
  TempFile tmp(dirFd, dirDisplay, ".delta-", 0600);
  if (Error e = tmp.create()) return wrap("create temp", e);

  const auto* d = reinterpret_cast<const unsigned char*>(delta.data());
  const size_t len = delta.size();
  size_t pos = 0;
  while (pos < len) {
    const unsigned char op = d[pos];
    if (op == OpCopy) {
      // Fewer than 13 bytes left cannot hold a whole COPY.
      if (len - pos < 13) return newError("truncated COPY instruction at {}", pos);
      // Every chunk is its own COPY, so an unchanged stretch of the old file arrives as a run of
      // COPYs of adjacent ranges; copied as one range it costs one system call, not hundreds.
      const uint64_t offset = getU64(d + pos + 1);
      // COPYs of 0 (19704 bytes) then 19704 (5847 bytes) merge into one copy of 25551 bytes from
      // offset 0; the loop stops at the first op that is not a COPY or not adjacent, or where the
      // total could overflow.
      uint64_t total = getU32(d + pos + 9);
      size_t end = pos + 13;
      while (len - end >= 13 && d[end] == OpCopy && total <= UINT64_MAX - offset &&
             getU64(d + end + 1) == offset + total) {
        total += getU32(d + end + 9);
        end += 13;
      }
      // mark is where the run's output begins, so a failed merged copy can be undone before
      // replaying.
      const int64_t mark = seekTo(tmp.fd(), 0, true);
      bool readSide = true;
      Error e = copyRange(oldFd, offset, total, tmp.fd(), oldDisplay, tmp.display(), readSide);
      // The replay happens only for a merged run of two or more COPYs and only if the temp file
      // could be cut back to mark and repositioned; otherwise the merged error is reported as is.
      if (e && end > pos + 13 && mark >= 0 && truncateTo(tmp.fd(), mark) == 0 &&
          seekTo(tmp.fd(), mark, false) == mark) {
        // Replay the run one COPY at a time, so the error names the operation that failed.
        for (size_t at = pos; at < end; at += 13) {
          const uint64_t off = getU64(d + at + 1);
          e = copyRange(oldFd, off, getU32(d + at + 9), tmp.fd(), oldDisplay, tmp.display(),
                        readSide);
          if (e) {
            if (readSide) return errorf("read old file at {}: {}", off, e);
            return wrap("write COPY data", e);
          }
        }
      }
      if (e) {
        if (readSide) return errorf("read old file at {}: {}", offset, e);
        return wrap("write COPY data", e);
      }
      pos = end;
    } else if (op == OpData) {
      if (len - pos < 5) return newError("truncated DATA instruction at {}", pos);
      const uint64_t n = getU32(d + pos + 1);
      // The length must fit in what remains after the 5-byte header, or the op is rejected before
      // any write.
      if (n > len - pos - 5) return newError("truncated DATA payload at {}", pos + 5);
      if (Error e = writeAll(tmp.fd(), delta.substr(pos + 5, static_cast<size_t>(n)), tmp.display())) {
        return wrap("write DATA", e);
      }
      pos += 5 + static_cast<size_t>(n);
    } else {
      return newError("unknown delta op 0x{:02x} at {}", op, pos);
    }
  }

  FileInfo st;
  // The old file's permission bits carry over to the new file; if it cannot be inspected the temp
  // file keeps 0600.
  const bool haveMode = statFd(oldFd, st) == 0;
  if (haveMode) setPerm(tmp.fd(), st.perm & 0777);
  // Everything is read: Windows replaces a file by rename only once no one has it open.
  old.reset();
  if (int err = tmp.close()) return wrap("close temp", osError("close", tmp.display(), err));
  // The rename replaces the target in one step only after every op is written and the temp file is
  // closed.
  if (int err = renameAt(dirFd, tmp.name(), newName)) {
    return wrap("rename", Error::New(fmt::format("rename {} {}: {}", tmp.display(), newDisplay,
                                                 errnoText(err))));
  }
  // committed is reached only after a successful rename.
  tmp.committed();
  return {};
}

}  // namespace

Error ApplyDelta(const std::string& oldFilePath, const std::string& newFilePath,
                 std::string_view delta) {
  auto old = openFile(oldFilePath, O_RDONLY);
  if (!old) return wrap("open old file", old.error());
  // The target's folder is created with 0755 if missing before the temp file is placed there.
  const std::string dir = dirName(newFilePath);
  if (Error e = mkdirAll(dir, 0755)) return wrap("create dir", e);
  auto dirFd = openDirPath(dir);
  if (!dirFd) return wrap("create temp", dirFd.error());
  return applyInto(*old, oldFilePath, dirFd->get(), dir, baseName(newFilePath), newFilePath,
                   delta);
}

Error ApplyDeltaBeneath(const std::string& basePath, std::string_view rel,
                        std::string_view delta) {
  Contained c;
  // A path escaping the base, or naming the base itself, is refused.
  if (!containPath(basePath, rel, c) || c.rel == ".") {
    return newError("invalid delta path: {}", rel);
  }
  // The old version lives where the new one goes, so its folder must already exist.
  auto parent = openParentBeneath(basePath, c.rel, false, 0755);
  if (!parent) return wrap("open old file", parent.error());
  // The old file is opened relative to the opened parent folder, by its last element only.
  int fd = openAt(parent->dir.get(), parent->name, openflag::Read);
  if (fd < 0) return wrap("open old file", osError("open", c.target, errno));
  Fd old(fd);
  return applyInto(old, c.target, parent->dir.get(), dirName(c.target), parent->name,
                   c.target, delta);
}

// The prefix holds the payload length, not counting its own 4 bytes.
Bytes EncodeLengthPrefixed(std::string_view data) {
  Bytes out;
  out.reserve(4 + data.size());
  putU32(out, static_cast<uint32_t>(data.size()));
  out.append(data);
  return out;
}

// Produces the same bytes as EncodeLengthPrefixed, but in the caller's buffer.
void FrameInPlace(Bytes& data) {
  Bytes prefix;
  putU32(prefix, static_cast<uint32_t>(data.size()));
  data.insert(0, prefix);
}

Result<std::string_view> DecodeLengthPrefixed(std::string_view data) {
  if (data.size() < 4) return fail(Error::New("data too short for length prefix"));
  // Computed in 64 bits so a length of 0xFFFFFFFF plus 4 cannot wrap.
  const uint64_t need = uint64_t{getU32(reinterpret_cast<const unsigned char*>(data.data()))} + 4;
  if (data.size() < need) {
    return fail(newError("data truncated: need {}, have {}", need, data.size()));
  }
  // Only the payload is returned; any bytes after it are ignored.
  return data.substr(4, static_cast<size_t>(need - 4));
}

}  // namespace ovra::sync
