// JSON forms of the sync records, byte for byte as the service writes them: fixed key order,
// omitted empty keys, null for empty lists, HTML-safe escapes, and invalid UTF-8 replaced by
// U+FFFD instead of failing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/chunker.h"
#include "sync/manifest.h"

namespace ovra::sync {

std::string toJson(const FileChunkChecksums& c);
std::string toJson(const Manifest& m);
// A list of paths (a delete list); empty is null.
std::string toJson(const std::vector<std::string>& paths);

// Readers accept what a JSON encoder of the service may send: unknown keys are ignored, missing
// keys keep their zero value, null lists are empty. A value of the wrong type or out of range is
// an error.
Result<FileChunkChecksums> parseFileChunkChecksums(std::string_view json);
Result<Manifest> parseManifest(std::string_view json);
Result<std::vector<std::string>> parsePathList(std::string_view json);

}  // namespace ovra::sync
