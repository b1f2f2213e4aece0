// The tar stream in which whole files travel, and removal of surplus paths.
//
// Every path that comes from the peer is checked with the containment rule and then reached one
// folder at a time without following links, so neither a crafted name nor a link planted in the
// local tree can make these functions write or delete outside the base folder.
#pragma once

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

// Removes each path below basePath (folders with their contents), last path first. A missing
// path is no error; a link is removed itself, never its target. A path that leads outside the
// base, or names the base itself, is refused with "invalid delete path: %s".
Error DeleteFiles(const std::string& basePath, const std::vector<std::string>& paths);

}  // namespace ovra::sync
