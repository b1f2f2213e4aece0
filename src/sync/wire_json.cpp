/*
 * Writes the sync records as JSON strings assembled by hand, so key order and spacing are fixed,
 * and reads them back through nlohmann::json. Each reader parses once and checks the top level. It
 * then walks the keys and hands each value to getString, getInt or getBool, which leave the target
 * untouched on null and turn a mismatch into a "json: cannot unmarshal" error. Parse failures pass
 * through parseError, which trims the library's tag from the message.
 */
#include "sync/wire_json.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/text.h"

namespace ovra::sync {

using nlohmann::json;

std::string toJson(const FileChunkChecksums& c) {
  std::string out;
  out.reserve(32 + c.Path.size() + c.Chunks.size() * 100);
  out.append("{\"p\":");
  appendJsonString(out, c.Path);
  out.append(",\"c\":");
  // For path "a" and one chunk at offset 0 of size 4 with hash "h", the output is
  // {"p":"a","c":[{"o":0,"s":4,"h":"h"}]}; no chunks gives "c":null.
  if (c.Chunks.empty()) {
    out.append("null");
  } else {
    out.push_back('[');
    bool first = true;
    for (const auto& ch : c.Chunks) {
      if (!first) out.push_back(',');
      first = false;
      fmt::format_to(std::back_inserter(out), "{{\"o\":{},\"s\":{},\"h\":", ch.Offset, ch.Size);
      appendJsonString(out, ch.Hash);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::string toJson(const Manifest& m) {
  std::string out;
  out.reserve(16 + m.Entries.size() * 120);
  out.append("{\"entries\":");
  if (m.Entries.empty()) {
    out.append("null}");
    return out;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& e : m.Entries) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"p\":");
    appendJsonString(out, e.Path);
    fmt::format_to(std::back_inserter(out), ",\"s\":{}", e.Size);
    // An empty hash omits "h", and "i" appears only for folders. "s" and "d" are always written,
    // in the order p, s, h, d, i.
    if (!e.Hash.empty()) {
      out.append(",\"h\":");
      appendJsonString(out, e.Hash);
    }
    fmt::format_to(std::back_inserter(out), ",\"d\":{}", e.Mode);
    if (e.IsDir) out.append(",\"i\":true");
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

std::string toJson(const std::vector<std::string>& paths) {
  if (paths.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out.push_back(',');
    appendJsonString(out, paths[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

// The thrown parse error carries a "[json.exception...] " tag that means nothing to a user.
Error parseError(std::string_view input, const std::exception& e) {
  // Empty or whitespace-only input gets its own message instead of the library's.
  if (input.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error::New("unexpected end of JSON input");
  }
  std::string_view w = e.what();
  if (w.starts_with("[json.exception")) {
    size_t k = w.find("] ");
    // Drops everything up to and including the first "] ", leaving only the library's description.
    if (k != std::string_view::npos) w.remove_prefix(k + 2);
  }
  return Error::New(std::string(w));
}

const char* kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Integer, unsigned and floating values, and any other remaining kind, all report as number.
    default: return "number";
  }
}

Error typeError(const json& j, std::string_view field, std::string_view type) {
  return newError("json: cannot unmarshal {} into field {} of type {}", kindOf(j), field, type);
}

template <class T>
Error getInt(const json& j, std::string_view field, std::string_view type, T& out) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    // Unsigned values need only the upper bound: 3000000000 into an int32 fails here.
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return newError("json: cannot unmarshal number {} into field {} of type {}", v, field, type);
    }
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    // Negative values are checked against the minimum, so -1 into a uint32 fails. The v > 0 guard
    // keeps a negative value from being cast to uint64 before the upper-bound test.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return newError("json: cannot unmarshal number {} into field {} of type {}", v, field, type);
    }
    out = static_cast<T>(v);
    return {};
  }
  // Floats are rejected even when whole, such as 1.0. The message shows the number as the library
  // prints it.
  if (j.is_number_float()) {
    return newError("json: cannot unmarshal number {} into field {} of type {}", j.dump(), field,
                    type);
  }
  return typeError(j, field, type);
}

Error getString(const json& j, std::string_view field, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return typeError(j, field, "string");
  out = j.get<std::string>();
  return {};
}

Error getBool(const json& j, std::string_view field, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return typeError(j, field, "bool");
  out = j.get<bool>();
  return {};
}

Result<json> parseObject(std::string_view text, std::string_view what) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(parseError(text, e));
  }
  // Only an object or null passes. For null, the callers return a record with every field at its
  // default.
  if (!j.is_object() && !j.is_null()) return fail(typeError(j, what, "object"));
  return j;
}

}  // namespace

Result<FileChunkChecksums> parseFileChunkChecksums(std::string_view text) {
  auto parsed = parseObject(text, "FileChunkChecksums");
  if (!parsed) return fail(parsed.error());
  FileChunkChecksums out;
  if (parsed->is_null()) return out;
  for (const auto& [key, val] : parsed->items()) {
    if (key == "p") {
      if (Error e = getString(val, "p", out.Path)) return fail(e);
    } else if (key == "c") {
      // A null chunk list is read as an empty list.
      if (val.is_null()) {
        out.Chunks.clear();
        continue;
      }
      if (!val.is_array()) return fail(typeError(val, "c", "[]ChunkChecksum"));
      out.Chunks.clear();
      out.Chunks.reserve(val.size());
      for (const auto& cj : val) {
        ChunkChecksum c;
        // A null element still adds a chunk with default fields. Keys other than o, s and h are
        // ignored.
        if (!cj.is_null()) {
          if (!cj.is_object()) return fail(typeError(cj, "c", "ChunkChecksum"));
          for (const auto& [k, v] : cj.items()) {
            Error e;
            if (k == "o") e = getInt(v, "c.o", "int64", c.Offset);
            else if (k == "s") e = getInt(v, "c.s", "int32", c.Size);
            else if (k == "h") e = getString(v, "c.h", c.Hash);
            if (e) return fail(e);
          }
        }
        out.Chunks.push_back(std::move(c));
      }
    }
  }
  return out;
}

Result<Manifest> parseManifest(std::string_view text) {
  auto parsed = parseObject(text, "Manifest");
  if (!parsed) return fail(parsed.error());
  Manifest out;
  if (parsed->is_null()) return out;
  auto it = parsed->find("entries");
  // Only "entries" is read. A missing or null value gives an empty manifest.
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_array()) return fail(typeError(*it, "entries", "[]FileEntry"));
  out.Entries.reserve(it->size());
  for (const auto& ej : *it) {
    FileEntry f;
    // As with chunks, a null element becomes a default FileEntry. Keys other than p, s, h, d and i
    // are skipped.
    if (!ej.is_null()) {
      if (!ej.is_object()) return fail(typeError(ej, "entries", "FileEntry"));
      for (const auto& [k, v] : ej.items()) {
        Error e;
        if (k == "p") e = getString(v, "entries.p", f.Path);
        else if (k == "s") e = getInt(v, "entries.s", "int64", f.Size);
        else if (k == "h") e = getString(v, "entries.h", f.Hash);
        else if (k == "d") e = getInt(v, "entries.d", "uint32", f.Mode);
        else if (k == "i") e = getBool(v, "entries.i", f.IsDir);
        if (e) return fail(e);
      }
    }
    out.Entries.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<std::string>> parsePathList(std::string_view text) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(parseError(text, e));
  }
  std::vector<std::string> out;
  // Unlike the record readers, this one treats a null element inside the list as an error, because
  // only strings are accepted.
  if (j.is_null()) return out;
  if (!j.is_array()) return fail(typeError(j, "paths", "[]string"));
  for (const auto& v : j) {
    if (!v.is_string()) return fail(typeError(v, "paths", "string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace ovra::sync
