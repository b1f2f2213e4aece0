// JSON read with the original text of every value kept, for output that must copy scalars exactly
// as the service wrote them (re-indenting raw values) while still decoding records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ovra::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// The word decode errors use for a kind of value ("null", "bool", "number", ...).
const char* kindName(Kind k);

struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;                                  // the value's exact text
  std::vector<std::pair<std::string, Value>> members;   // objects: decoded key, value
  std::vector<std::string_view> rawKeys;                // objects: keys as written
  std::vector<Value> elements;                           // arrays

  // Defined where Value is complete: members of its own type need that with some compilers.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // The decoded text of a String (escapes resolved, invalid UTF-8 kept as is).
  std::string str() const;
  // Member lookup the lenient way record decoders match keys: case-insensitive, and the last
  // matching member wins. nullptr when absent.
  const Value* find(std::string_view key) const;
};

// Parses one complete JSON text (surrounding white space allowed). The Values refer into `text`,
// which must outlive them.
Result<Value> parse(std::string_view text);

// Reads the first JSON value of a stream and ignores what follows it, the way a streaming decoder
// reads one answer body; an empty stream is the error "EOF".
Result<Value> parseFirst(std::string_view text);

// Re-indents a JSON text: members and elements on their own lines starting with `prefix` plus one
// `indent` per level, ": " after keys, empty containers kept as they were, scalars copied as they
// stand; the first line carries no prefix.
Result<std::string> indent(std::string_view text, std::string_view prefix, std::string_view indent);

}  // namespace ovra::json
