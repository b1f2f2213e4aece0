// The tar stream in which whole files travel, and removal of surplus paths.
//
// Every path that comes from the peer is checked with the containment rule and then reached one
// folder at a time without following links, so neither a crafted name nor a link planted in the
// local tree can make these functions write or delete outside the base folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovra::sync {

// Receives consecutive pieces of the archive.
using ByteWriter = std::function<Error(std::string_view)>;
// Fills up to `cap` bytes of buf; 0 means the end of the stream.
using ByteReader = std::function<Result<size_t>(char* buf, size_t cap)>;

// Writes one ustar entry (pax records only where ustar cannot hold a value) per listed file,
// skipping folders. A link to a regular file is written as that file's content; a link to
// anything else is skipped with a warning. Pipes and devices get a header of their kind and are
// never opened; a socket is "file info header %s: archive/tar: sockets not supported". Errors:
// "stat %s", "file info header %s", "write header %s", "open %s", "copy %s" with the relative
// path. Times are whole seconds; user and group are left empty (ids 0).
Error PackFiles(const ByteWriter& w, const std::string& basePath,
                const std::vector<std::string>& files);
Error PackFiles(std::string& out, const std::string& basePath,
                const std::vector<std::string>& files);

// Extracts regular files and folders below basePath; other entry kinds are skipped. A file
// whose place holds a link replaces the link. Errors: "read tar header", "invalid tar path: %s"
// (the name as stored), "mkdir parent %s", "create %s", "write %s", "mkdir %s" with the target.
Error UnpackFiles(const ByteReader& r, const std::string& basePath);
Error UnpackFiles(std::string_view archive, const std::string& basePath);

struct UnpackOptions {
  // Each regular file is written beside its target under a temporary name (".tar-*") and renamed
  // over the target only once its content is complete: an archive that breaks off, or a write
  // that fails, never leaves a partly written file, and a hard link at the target is replaced
  // rather than written through. A file that was there keeps its permission bits, as in place.
  bool atomic = false;
  // Called with each finished regular file, still open and not yet under its name (for example
  // to give it an owner); an error ends the extraction as a failed write of that file.
  std::function<Error(int fd, const std::string& target)> finished;
};
Error UnpackFiles(const ByteReader& r, const std::string& basePath, const UnpackOptions& opts);

// Cuts a byte stream into pieces of exactly `size` bytes, the last one shorter, whatever the
// sizes of the writes that make it: the tar stream travels as messages of one fixed size.
class PieceWriter {
 public:
  PieceWriter(size_t size, ByteWriter sink) : size_(size), sink_(std::move(sink)) {}
  Error write(std::string_view data);
  // Hands on the last, shorter piece; nothing when the stream ended on a piece boundary (an
  // empty stream gives no piece at all).
  Error finish();
  // A ByteWriter that feeds this one (valid while it lives).
  ByteWriter writer() {
    return [this](std::string_view d) { return write(d); };
  }
  uint64_t total() const { return total_; }

 private:
  size_t size_;
  ByteWriter sink_;
  std::string buf_;
  uint64_t total_ = 0;
};

// Removes each path below basePath (folders with their contents), last path first. A missing
// path is no error; a link is removed itself, never its target. A path that leads outside the
// base, or names the base itself, is refused with "invalid delete path: %s".
Error DeleteFiles(const std::string& basePath, const std::vector<std::string>& paths);

}  // namespace ovra::sync
