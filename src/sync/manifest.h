// Manifests of a directory tree and the comparison that decides what a sync sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovra::sync {

// Mode bits as they travel: permission bits low, one bit per kind or attribute high. The file
// system's own type codes never appear on the wire.
namespace mode {
constexpr uint32_t Perm = 0777;
constexpr uint32_t Dir = 1u << 31;
constexpr uint32_t Append = 1u << 30;
constexpr uint32_t Exclusive = 1u << 29;
constexpr uint32_t Temporary = 1u << 28;
constexpr uint32_t Symlink = 1u << 27;
constexpr uint32_t Device = 1u << 26;
constexpr uint32_t NamedPipe = 1u << 25;
constexpr uint32_t Socket = 1u << 24;
constexpr uint32_t Setuid = 1u << 23;
constexpr uint32_t Setgid = 1u << 22;
constexpr uint32_t CharDevice = 1u << 21;
constexpr uint32_t Sticky = 1u << 20;
constexpr uint32_t Irregular = 1u << 19;
}  // namespace mode

// Converts a stat(2) st_mode to the wire layout (POSIX builds only).
uint32_t modeFromStat(unsigned stMode);
struct FileInfo;
// The wire layout of a file's metadata.
uint32_t wireMode(const FileInfo& fi);

constexpr int64_t DeltaThreshold = 102400;

struct FileEntry {
  std::string Path;  // relative, "/"-separated, never empty or "."
  int64_t Size = 0;
  std::string Hash;  // empty for folders
  uint32_t Mode = 0;
  bool IsDir = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Manifest {
  std::vector<FileEntry> Entries;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Lists every path below rootPath, depth first, names in byte order, each folder before its
// contents. The root may be a link to a folder; links below it are not followed as folders. A
// link to a regular file is listed with its link bit and the size and digest of its target; a
// link to anything else is left out with a warning on standard error. Special files (pipes,
// sockets, devices) are listed from their own metadata but never opened, so they carry no digest.
// All or nothing: the first error is returned unchanged.
Result<Manifest> BuildManifest(const std::string& rootPath);

// BLAKE2b-256 of a file's whole content (a link is followed), as 64 lower-case hex digits.
Result<std::string> hashFile(const std::string& path);

struct DiffResult {
  std::vector<std::string> smallNeeded;
  std::vector<std::string> deltaNeeded;
  std::vector<std::string> deleted;
};

// Compares the source (`local`) with the destination (`remote`) by size and digest only.
DiffResult DiffWithDelta(const Manifest& local, const Manifest& remote, int64_t threshold);

}  // namespace ovra::sync
