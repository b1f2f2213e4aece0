// The client's few local files (configuration, token, session state), through the platform's own
// calls: paths are UTF-8 on every platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra::client {

// The separator of local paths.
extern const char kPathSeparator;

// The platform's per-user configuration folder: on Windows the roaming application-data folder,
// elsewhere an absolute XDG_CONFIG_HOME, else HOME/.config. Empty when the platform cannot name one.
std::string userConfigDir();

// a + separator + b (no separator doubled).
std::string joinLocal(std::string a, std::string_view b);

// Creates `path` and missing parents; new folders are owner-only (0700 where modes exist).
Error mkdirAll(const std::string& path);
// The whole file; false when it cannot be read.
bool readWholeFile(const std::string& path, std::string& out);
// Removes a file; a missing one is no error.
void removeFile(const std::string& path);
// Writes a file created owner-only (0600 where modes exist), truncating an existing one. With
// `noFollow`, a symbolic link (or, on Windows, any reparse point) in its place is refused.
Error writePrivateFile(const std::string& path, std::string_view content, bool noFollow);

}  // namespace ovra::client
