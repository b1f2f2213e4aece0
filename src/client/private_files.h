// The configuration folder and its files hold the bearer token and decide where it is sent, so,
// as ssh does with its own files, they are used only when nobody but their owner, the user
// running the program, can have put or changed them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra::client {

// The folder, if it exists, must be owned by the user and not writable by group or others.
Error checkPrivateDir(const std::string& path);

// Reads a file that must be owned by the user, not writable by group or others and a regular
// file; `followLinks` false refuses a symbolic link in its place. nullopt when it does not
// exist or cannot be opened (the caller's "no file"); an error when it exists but fails a check.
Result<std::optional<std::string>> readPrivateFile(const std::string& path, bool followLinks);

// Writes `content` to a file created 0600 beside `path` (never following a link, never reusing
// an existing file) and renames it over `path`, so whatever stood there, a link or another
// user's file, is replaced rather than written through.
Error replacePrivateFile(const std::string& path, std::string_view content);

}  // namespace ovra::client
