/*
 * Decodes UTF-8 one code point at a time and rewrites text either as a Go-style quoted string or
 * with only terminal control characters escaped. decodeRune drives both writers: 0xFFFD with width
 * 1 marks a byte that is not valid UTF-8 and becomes \xNN, while a real U+FFFD decodes with width
 * 3 and is kept. quote() escapes whatever isPrintRune rejects; escapeControls() escapes only C0,
 * DEL and C1 and copies every other byte unchanged. Both take their escape spellings from
 * appendEscape.
 */
#include "base/quote.h"

namespace ovra {

char32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and above, and stray continuation bytes, fall to the invalid
  // branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; r = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; r = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; r = b0 & 0x07; min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The last continuation byte sits at i + need, which must be below s.size(): "a\xc3" has i = 1,
  // need = 1 and size 2, so it counts as truncated.
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 builds 0, which is below 0x800. ED A0 80 builds 0xD800, a
  // surrogate. In both cases width stays 1, so the caller skips only the lead byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  width = need + 1;
  return r;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;                       // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;          // no-break space, soft hyphen
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;      // spaces and zero-width formatting
  if (r >= 0x2028 && r <= 0x202F) return false;      // separators, bidi embedding
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;      // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask keeps bits 1 to 15, so this matches U+FFFE and U+FFFF and the last two code points of
  // every higher plane, such as U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;          // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;    // tags
  if (r >= 0xF0000) return false;                    // private use planes
  return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned b) {
  out += "\\x";
  out.push_back(kHex[(b >> 4) & 15]);
  out.push_back(kHex[b & 15]);
}

// The escape of a code point that is not printed as it is: the short C forms, \x for the other
// C0 controls and DEL, \u and \U above.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
  } else {
    out += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
  }
}

}  // namespace

std::string escapeControls(std::string_view s, bool keepLineFeeds) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t r = decodeRune(s, i, w);
    // An invalid byte is escaped alone and the walk moves one byte on, so a broken sequence never
    // swallows the valid text after it.
    if (r == 0xFFFD && w == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else if ((r < 0x20 && !(r == '\n' && keepLineFeeds)) || (r >= 0x7F && r <= 0x9F)) {
      appendEscape(out, r);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t r = decodeRune(s, i, w);
    if (r == 0xFFFD && w == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += w;
    // Only quote() escapes the double quote and backslash; escapeControls leaves them.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintRune(r)) {
      appendUtf8(out, r);
      continue;
    }
    appendEscape(out, r);
  }
  out.push_back('"');
  return out;
}

}  // namespace ovra
