/*
 * Converts command-line text to bool, integers and floats with fixed accepted forms and error
 * wording, and reads double-quoted string literals with their escapes. Every conversion failure
 * goes through syntaxError or rangeError, which quote the input in the message. parseInt reuses
 * the unsigned digit loop for the magnitude and then applies the signed limits. parseFloat checks
 * its own grammar before handing the text to strtof or strtod.
 */
#include "framework/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/quote.h"

namespace ovra::fw {

namespace {

Error syntaxError(std::string_view fn, std::string_view s) {
  return Error::New(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, quote(s)));
}

Error rangeError(std::string_view fn, std::string_view s) {
  return Error::New(fmt::format("strconv.{}: parsing {}: value out of range", fn, quote(s)));
}

// Case-insensitive comparison for ASCII letters only, used for the inf, infinity and nan
// spellings.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the whole text against the float grammar before strtod sees it, because strtod accepts
// leading blanks, partial input and forms (like "0x1" without an exponent) that must be rejected.
bool wellFormedFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // A hex prefix is taken only when a character follows the '0', so "0" alone stays decimal; "0x"
  // with no digits then fails the digit check.
  const bool hex = i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  bool digits = false;
  auto mantissaDigit = [&](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  while (i < s.size() && mantissaDigit(s[i])) { ++i; digits = true; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && mantissaDigit(s[i])) { ++i; digits = true; }
  }
  // At least one mantissa digit is needed on either side of the point: ".5" and "5." pass, "."
  // fails.
  if (!digits) return false;
  const bool hasExp = i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  // A hex mantissa requires a 'p' exponent, which is why "0x1" is rejected while "+0x1p-2" is
  // accepted.
  if (hex && !hasExp) return false;
  if (hasExp) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    while (i < s.size() && isDigit(s[i])) { ++i; expDigits = true; }
    if (!expDigits) return false;
  }
  // Any leftover character, such as trailing letters, fails the whole text.
  return i == s.size();
}

int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On failure out is left untouched.
Error parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return {};
  }
  return syntaxError("ParseBool", s);
}

namespace {
// Accumulates decimal digits with no sign allowed, naming fn in its errors so parseInt can reuse
// it. A syntax error leaves 0 in out and a range error leaves the bit-width maximum, which
// parseInt uses to tell the two apart.
Error parseUintAs(std::string_view fn, std::string_view s, int bits, uint64_t& out) {
  out = 0;
  if (s.empty()) return syntaxError(fn, s);
  // bits 8 gives 255. 64 is handled separately because shifting a 64-bit one by 64 is undefined.
  const uint64_t maxVal =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // Any n at or above this would overflow when multiplied by 10.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (const char c : s) {
    if (!isDigit(c)) {
      out = 0;
      return syntaxError(fn, s);
    }
    // Overflow is reported as soon as it happens, even if a bad character follows.
    if (n >= cutoff) {
      out = maxVal;
      return rangeError(fn, s);
    }
    n *= 10;
    const uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // n1 < n catches wrap-around from adding the digit, and n1 > maxVal enforces the width.
    // Example: bits 8 with "256" gives 25 * 10 + 6 = 256 > 255, so out becomes 255.
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return rangeError(fn, s);
    }
    n = n1;
  }
  out = n;
  return {};
}
}  // namespace

Error parseUint(std::string_view s, int bits, uint64_t& out) {
  return parseUintAs("ParseUint", s, bits, out);
}

Error parseInt(std::string_view s, int bits, int64_t& out) {
  out = 0;
  if (s.empty()) return syntaxError("ParseInt", s);
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  uint64_t un = 0;
  // The magnitude uses the same width, whose maximum 2^bits - 1 is at least the signed cutoff, so
  // an unsigned range error always ends in a clamp below.
  Error err = parseUintAs("ParseInt", digits, bits, un);
  // A syntax error is reported again with the full text, sign included, as in "--1" or "-".
  const bool rangeFailure = err && un != 0;
  if (err && !rangeFailure) return syntaxError("ParseInt", s);
  // This is 2^(bits-1): for bits 8 it is 128, so "128" clamps to 127, "-128" is allowed and "-129"
  // clamps to -128.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) {
    out = static_cast<int64_t>(cutoff - 1);
    return rangeError("ParseInt", s);
  }
  if (neg && un > cutoff) {
    out = static_cast<int64_t>(~cutoff + 1);
    return rangeError("ParseInt", s);
  }
  // Negating in unsigned arithmetic avoids signed overflow at the minimum: un = 2^63 becomes the
  // int64 minimum.
  out = neg ? static_cast<int64_t>(~un + 1) : static_cast<int64_t>(un);
  return {};
}

Error parseFloat(std::string_view s, int bits, double& out) {
  out = 0;
  {
    std::string_view body = s;
    double sign = 1;
    // A sign is accepted only before inf and infinity; a signed nan falls through to the grammar
    // check and fails as syntax.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      if (body[0] == '-') sign = -1;
      body.remove_prefix(1);
      if (equalFoldAscii(body, "inf") || equalFoldAscii(body, "infinity")) {
        out = sign * std::numeric_limits<double>::infinity();
        return {};
      }
    } else if (equalFoldAscii(body, "inf") || equalFoldAscii(body, "infinity")) {
      out = std::numeric_limits<double>::infinity();
      return {};
    } else if (equalFoldAscii(body, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return {};
    }
  }
  if (!wellFormedFloat(s)) return syntaxError("ParseFloat", s);
  // strtof and strtod need a NUL-terminated string, which a string_view need not be.
  const std::string text(s);
  // Cleared first so a stale ERANGE is not mistaken for this conversion's.
  errno = 0;
  // A 32-bit parse uses strtof, so overflow is judged at float range: "1e39" fits a double but
  // gives infinity here.
  if (bits == 32) {
    const float f = std::strtof(text.c_str(), nullptr);
    out = f;
    // ERANGE also reports underflow, where the result is tiny or zero rather than infinite; only
    // overflow is an error, so "1e-400" parses to 0.
    if (errno == ERANGE && std::isinf(f)) return rangeError("ParseFloat", s);
    return {};
  }
  const double d = std::strtod(text.c_str(), nullptr);
  out = d;
  if (errno == ERANGE && std::isinf(d)) return rangeError("ParseFloat", s);
  return {};
}

// The literal must begin and end with a quote, with no raw newline or unescaped quote inside. out
// is cleared first and may hold partly decoded text when false is returned.
bool unquoteString(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() < 2 || in.front() != '"' || in.back() != '"') return false;
  std::string_view s = in.substr(1, in.size() - 2);
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == '\n' || c == '"') return false;
    if (c >= 0x80) {
      // Bytes that are not valid UTF-8 come out as U+FFFD, one per byte.
      size_t width = 0;
      const char32_t r = decodeRune(s, 0, width);
      appendUtf8(out, r);
      s.remove_prefix(width);
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    // A backslash as the last inner character has nothing left to escape.
    if (s.size() < 2) return false;
    const char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() < n) return false;
        char32_t v = 0;
        for (size_t j = 0; j < n; ++j) {
          const int x = unhex(s[j]);
          if (x < 0) return false;
          v = (v << 4) | static_cast<char32_t>(x);
        }
        s.remove_prefix(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));  // a single byte, possibly not UTF-8
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          appendUtf8(out, v);
        }
        break;
      }
      // Octal takes exactly three digits. The first may be up to 7, so values reach 511 and
      // anything above 255, such as \400, fails.
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (s.size() < 2) return false;
        unsigned v = static_cast<unsigned>(e - '0');
        for (size_t j = 0; j < 2; ++j) {
          if (s[j] < '0' || s[j] > '7') return false;
          v = (v << 3) | static_cast<unsigned>(s[j] - '0');
        }
        s.remove_prefix(2);
        if (v > 255) return false;
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace ovra::fw
