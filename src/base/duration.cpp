#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace ovra {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

Error invalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + quote(orig));
}

// Consumes leading decimal digits. Fails once the value cannot stay within 2^63, so that the
// caller's own range checks never see a wrapped value.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; digits beyond 64-bit precision are dropped, not an error.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool unitValue(std::string_view u, uint64_t& unit) {
  if (u == "ns") unit = 1;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;  // micro sign, Greek mu
  else if (u == "ms") unit = 1000000;
  else if (u == "s") unit = 1000000000;
  else if (u == "m") unit = 60ull * 1000000000;
  else if (u == "h") unit = 3600ull * 1000000000;
  else return false;
  return true;
}

bool isDigitOrDot(char c) { return c == '.' || (c >= '0' && c <= '9'); }

// Writes v's last `prec` decimal digits as a fraction into the tail of buf (ending at w), leaving
// out trailing zeros and the point itself when the fraction is zero. Returns the integer part.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(invalidDuration(orig));

  uint64_t d = 0;
  while (!s.empty()) {
    if (!isDigitOrDot(s[0])) return fail(invalidDuration(orig));
    const size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return fail(invalidDuration(orig));
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = fracBefore != s.size();
    }
    if (!pre && !post) return fail(invalidDuration(orig));

    size_t i = 0;
    while (i < s.size() && !isDigitOrDot(s[i])) ++i;
    if (i == 0) return fail(Error::New("time: missing unit in duration " + quote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitValue(u, unit)) {
      return fail(Error::New("time: unknown unit " + quote(u) + " in duration " + quote(orig)));
    }
    if (v > kMaxMagnitude / unit) return fail(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // Fractions of an hour need double precision to stay exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return fail(invalidDuration(orig));
    }
    d += v;
    if (d > kMaxMagnitude) return fail(invalidDuration(orig));
  }
  if (neg) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it without overflow.
    return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  }
  if (d > kMaxMagnitude - 1) return fail(invalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string formatDuration(std::chrono::nanoseconds dur) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = dur.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;

  if (u < 1000000000) {
    // Below one second the unit shrinks with the value, so that 1.5ms does not read 0.0015s.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace ovra
