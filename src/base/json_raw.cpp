/*
 * Reads JSON with a recursive-descent Parser that keeps, for every value, a view of its exact
 * source text, plus decoded keys and child values for containers. Strings are only validated while
 * parsing; str() decodes their escapes on demand. indent walks the parsed tree and emits new
 * whitespace around structure, but copies each scalar and key from its raw text. Errors name the
 * offending character and where it was found, for example: invalid character '1' after object key.
 */
#include "base/json_raw.h"

#include <strings.h>

#include "base/quote.h"

namespace ovra::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

// value() recurses once per nesting level, so this caps stack use. A 100000-deep input fails with
// "exceeded max depth".
constexpr int kMaxDepth = 10000;

// s is the whole input, i is the read position that every method advances past what it consumed,
// and depth is the current container nesting.
struct Parser {
  std::string_view s;
  size_t i = 0;
  int depth = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // At end of input the message is "unexpected end of JSON input"; otherwise it names s[i], so
  // err("after object key") on '1' reads: invalid character '1' after object key.
  Error err(std::string_view what) {
    if (i >= s.size()) return Error::New("unexpected end of JSON input");
    return Error::New(fmt::format("invalid character {} {}", quoteChar(s[i]), what));
  }
  // The quote() result loses its surrounding double quotes and gains single ones, so a newline
  // shows as '\n'. A single quote gets its own branch because it is the delimiter.
  static std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    std::string q = quote(std::string(1, c));
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  // On a mismatch i is left unchanged, which lets value() try "true" and then "false" from the
  // same place.
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  Error string(Value& v) {
    const size_t start = i;
    ++i;  // opening quote
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        v.kind = Kind::String;
        v.raw = s.substr(start, i - start);
        return {};
      }
      if (c < 0x20) return err("in string literal");
      if (c == '\\') {
        ++i;
        if (i >= s.size()) break;
        const char e = s[i];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k]))) {
              i += k;
              return err("in \\u hexadecimal character escape");
            }
          }
          // Skips 'u' and its four digits; continue bypasses the ++i below.
          i += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return err("in string escape code");
        }
      }
      // Steps over a plain character, or over the character that follows a backslash.
      ++i;
    }
    return Error::New("unexpected end of JSON input");
  }
  // After a leading 0 no further digit is read. For "01" the number ends at "0" and parse() then
  // fails on the leftover '1'. A '.' or an exponent must be followed by at least one digit.
  Error number(Value& v) {
    const size_t start = i;
    if (s[i] == '-') ++i;
    if (i >= s.size()) return Error::New("unexpected end of JSON input");
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      return err("in numeric literal");
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return err("after decimal point in numeric literal");
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return err("in exponent of numeric literal");
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    v.kind = Kind::Number;
    v.raw = s.substr(start, i - start);
    return {};
  }
  Error value(Value& v) {
    ws();
    if (i >= s.size()) return Error::New("unexpected end of JSON input");
    const size_t start = i;
    const char c = s[i];
    if (c == '"') return string(v);
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (c == 't' || c == 'f' || c == 'n') {
      if (lit("true") || lit("false")) {
        v.kind = Kind::Bool;
      } else if (lit("null")) {
        v.kind = Kind::Null;
      } else {
        return err("in literal");
      }
      v.raw = s.substr(start, i - start);
      return {};
    }
    if (c == '[' || c == '{') {
      // Counts open containers; a successful close decrements it again at the end.
      if (++depth > kMaxDepth) return Error::New("exceeded max depth");
      const bool obj = c == '{';
      v.kind = obj ? Kind::Object : Kind::Array;
      ++i;
      ws();
      const char close = obj ? '}' : ']';
      // An empty container needs this check before the loop, which would otherwise demand a key or
      // a value.
      if (i < s.size() && s[i] == close) {
        ++i;
      } else {
        for (;;) {
          ws();
          if (obj) {
            if (i >= s.size()) return Error::New("unexpected end of JSON input");
            if (s[i] != '"') return err("looking for beginning of object key string");
            // Values are parsed in place, never into locals: this frame is one level of the
            // recursion, and its size times the nesting limit must fit the stack.
            auto& m = v.members.emplace_back();
            if (Error e = string(m.second)) return e;  // the key, read as a string value
            // The raw key is kept for indent and the decoded key becomes the member name. m.second
            // is then reset so it can receive the member's value.
            v.rawKeys.push_back(m.second.raw);
            m.first = m.second.str();
            m.second = Value();
            ws();
            if (i >= s.size()) return Error::New("unexpected end of JSON input");
            if (s[i] != ':') return err("after object key");
            ++i;
            if (Error e = value(m.second)) return e;
          } else {
            if (Error e = value(v.elements.emplace_back())) return e;
          }
          ws();
          if (i >= s.size()) return Error::New("unexpected end of JSON input");
          // A comma loops for another entry, so a trailing comma fails on the closing bracket:
          // "[1,]" gives "looking for beginning of value".
          if (s[i] == ',') { ++i; continue; }
          if (s[i] == close) { ++i; break; }
          return err(obj ? "after object key:value pair" : "after array element");
        }
      }
      --depth;
      // raw runs from the opening bracket to just past the closing one, inner whitespace included.
      v.raw = s.substr(start, i - start);
      return {};
    }
    return err("looking for beginning of value");
  }
};

}  // namespace

// Returns empty for anything but a String. It walks the text between the quotes: ASCII is copied,
// bytes of 0x80 and above go through decodeRune, and backslash escapes are translated.
std::string Value::str() const {
  std::string out;
  if (kind != Kind::String || raw.size() < 2) return out;
  std::string_view body = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      if (static_cast<unsigned char>(body[i]) < 0x80) {
        out.push_back(body[i]);
        continue;
      }
      // Decoded strings are valid UTF-8: a bad sequence becomes U+FFFD.
      size_t w;
      const char32_t r = decodeRune(body, i, w);
      // Only the U+FFFD-with-width-1 result is replaced. Any other rune, including an encoded
      // U+FFFD of greater width, is copied byte for byte.
      if (r == 0xFFFD && w == 1) appendUtf8(out, 0xFFFD);
      else out.append(body.substr(i, w));
      // One less than the width, because the loop adds one.
      i += w - 1;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](size_t at) { return static_cast<char32_t>(std::stoul(std::string(body.substr(at, 4)), nullptr, 16)); };
        char32_t r = hex4(i + 1);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 < body.size() && body.substr(i + 1, 2) == "\\u") {
          const char32_t lo = hex4(i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xD800 && r < 0xE000) {
          r = 0xFFFD;
        }
        appendUtf8(out, r);
        break;
      }
      default: out.push_back(e);
    }
  }
  return out;
}

const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members) {
    // Case folding is strncasecmp's, byte by byte. The length check comes first so a key that is
    // only a prefix never matches.
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) found = &v;
  }
  return found;
}

Result<Value> parse(std::string_view text) {
  Parser p{text};
  Value v;
  if (Error e = p.value(v)) return fail(e);
  p.ws();
  // Unlike parseFirst, anything other than whitespace after the value is an error.
  if (p.i != text.size()) return fail(p.err("after top-level value"));
  return v;
}

Result<Value> parseFirst(std::string_view text) {
  Parser p{text};
  p.ws();
  // Checked before value() so that an all-whitespace stream reports "EOF" rather than "unexpected
  // end of JSON input".
  if (p.i == text.size()) return fail(Error::New("EOF"));
  Value v;
  if (Error e = p.value(v)) return fail(e);
  return v;
}

namespace {
// level counts the containers above v; newline writes the prefix and then level copies of step. An
// opening bracket continues whatever line it is on, so the top level carries no prefix.
void indentValue(const Value& v, std::string& out, std::string_view prefix, std::string_view step, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < lvl; ++k) out.append(step);
  };
  if (v.kind == Kind::Object) {
    if (v.members.empty()) { out.append("{}"); return; }
    out.push_back('{');
    for (size_t k = 0; k < v.members.size(); ++k) {
      if (k > 0) out.push_back(',');
      newline(level + 1);
      out.append(v.rawKeys[k]);  // keys keep their original escapes
      out.append(": ");
      indentValue(v.members[k].second, out, prefix, step, level + 1);
    }
    newline(level);
    out.push_back('}');
  } else if (v.kind == Kind::Array) {
    if (v.elements.empty()) { out.append("[]"); return; }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.elements) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      indentValue(e, out, prefix, step, level + 1);
    }
    newline(level);
    out.push_back(']');
  } else {
    out.append(v.raw);
  }
}
}  // namespace

Result<std::string> indent(std::string_view text, std::string_view prefix, std::string_view step) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  std::string out;
  indentValue(*v, out, prefix, step, 0);
  return out;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a Kind outside the listed enumerators.
  return "value";
}

}  // namespace ovra::json
