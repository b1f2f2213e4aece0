/*
 * Whitespace handling, JSON string escaping and Base64, built on decodeRune. trimSpace and fields
 * decode code points and ask isUnicodeSpace. appendJsonString walks bytes, copying runs that need
 * no escape in one piece and decoding only at bytes of 0x80 and above.
 */
#include "base/text.h"

#include "base/quote.h"

namespace ovra {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the fixed-width spaces; U+200B and the zero-width characters after it
      // are not spaces here.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    char32_t r = decodeRune(s, start, w);
    if (!isUnicodeSpace(r)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    // The back step looks at no more than three continuation bytes. For "tok\xe3\x80\x80" it stops
    // at 0xE3, decodes U+3000 of width 3 ending exactly at end, and trims it.
    size_t w;
    char32_t r = decodeRune(s, b, w);
    if (b + w != end) {  // not a clean sequence: treat the last byte alone
      b = end - 1;
      // The lone byte decodes as 0xFFFD unless it is ASCII, and 0xFFFD is not space, so "x\xff"
      // keeps its last byte.
      r = decodeRune(s, b, w);
    }
    if (!isUnicodeSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decodeRune(s, i, w);
    if (isUnicodeSpace(r)) {
      if (in) out.push_back(std::move(cur));
      cur.clear();
      in = false;
    } else {
      cur.append(s.substr(i, w));
      in = true;
    }
    i += w;
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  // start marks the first byte of a run not yet copied; flush appends s[start, i) in one piece
  // before any escape is written.
  auto flush = [&] {
    if (start < i) out.append(s.data() + start, i - start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // DEL (0x7F) passes here unescaped.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = decodeRune(s, i, width);
    if (r == 0xFFFD && width == 1) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += width;
      start = i;
      continue;
    }
    // Valid multi-byte sequences stay in the pending run and are copied as they are.
    i += width;
  }
  flush();
  out.push_back('"');
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJsonString(out, s);
  return out;
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // One leftover byte gives two characters and "==", two give three and "=". For "f" (0x66), the
    // top six bits, 25, give 'Z', and the low two bits shifted up give 32, 'g', so the result is
    // "Zg==".
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace ovra
