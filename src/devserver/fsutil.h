// File-system helpers for a service that keeps its state in one folder and writes files on behalf
// of clients it does not trust. Everything that takes a client-supplied path works relative to an
// open directory descriptor and never follows a symbolic link, so a link planted inside an ovra
// cannot redirect a write outside of it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/os.h"

namespace ovra::devserver {

// Whether `id` is usable as an ovra id, session name or image name: 1 to 64 characters from
// [A-Za-z0-9._-], not starting with '.' or '-' (so never "." or "..", never a hidden file, never
// taken for an option by a program it is passed to).
bool validName(std::string_view id);

// Splits a client-given path inside an ovra into its components. Leading slashes mean the ovra's
// root, empty and "." components are dropped. ".." anywhere, a NUL byte, an overlong component or
// a path with no components is refused.
Result<std::vector<std::string>> splitInnerPath(std::string_view path);

// Writes `data` to the file at `components` beneath the directory `rootfd`, creating missing
// folders (0755). Every component is opened with O_NOFOLLOW; the file is written to a temporary
// name and renamed over the target, so a hard link or a file being read elsewhere is replaced
// rather than written through. `mode` is applied exactly (permission bits only).
Result<void> writeFileBeneath(int rootfd, const std::vector<std::string>& components,
                              std::string_view data, mode_t mode);

// Replaces the file at `path` atomically: a temporary file in the same folder, fsync, rename.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Appends to a file, creating it with `mode`.
Result<void> appendFile(const std::string& path, std::string_view data, mode_t mode);

// Removes `path` and everything below it without following symbolic links. A missing path is no
// error.
Result<void> removeTree(const std::string& path);

// Total size of the regular files below `path` (symbolic links are not followed).
int64_t treeSize(const std::string& path);

// Copies a tree: folders, regular files (with their permission bits) and symbolic links as links.
Result<void> copyTree(const std::string& from, const std::string& to);

// Spawn attributes for a process the devserver starts for a user: a session of its own (so it
// and its children can be signalled as a group), no blocked signals and default dispositions.
// The caller destroys them with posix_spawnattr_destroy.
void initSessionSpawnAttr(posix_spawnattr_t* attr);

}  // namespace ovra::devserver
