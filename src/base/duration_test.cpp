/*
 * Tests parseDuration and formatDuration against tables: accepted text with exact nanosecond
 * counts, malformed text with the exact error wording, formatted output, and a format-then-parse
 * round trip. Each table is walked in a loop that streams the input into the failure message, so a
 * failing row names itself.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace ovra {
namespace {

using std::chrono::nanoseconds;
// Nanoseconds per second; the minute and hour constants build on it so expected values read as
// unit arithmetic.
constexpr int64_t kSec = 1000000000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

TEST(ParseDuration, AcceptsGoDurationText) {
  struct Case { std::string in; int64_t want; };
  // A lone "0" needs no unit, trailing zeros in a fraction change nothing, and units may come in
  // any order ("10.5s4m"). 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row
  // fails if the digits pass through a double. The last rows pin exact results at the int64 edges
  // and for fractions with more digits than nanosecond precision.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSec},
      {"30s", 30 * kSec},
      {"1478s", 1478 * kSec},
      {"-5s", -5 * kSec},
      {"+5s", 5 * kSec},
      {"-0.5s", -kSec / 2},
      {"5.0s", 5 * kSec},
      {"5.6s", 5 * kSec + 600000000},
      {"5.s", 5 * kSec},
      {".5s", kSec / 2},
      {"1.004s", kSec + 4000000},
      {"1.0040s", kSec + 4000000},
      {"100.00100s", 100 * kSec + 1000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},  // micro sign
      {"12\xCE\xBCs", 12000},  // Greek mu
      {"13ms", 13000000},
      {"300ms", 300000000},
      {"14s", 14 * kSec},
      {"15m", 15 * kMin},
      {"16h", 16 * kHour},
      {"1.5h", 90 * kMin},
      {"2h45m", 2 * kHour + 45 * kMin},
      {"3h30m", 3 * kHour + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kSec + 500000000},
      {"-2m3.4s", -(2 * kMin + 3 * kSec + 400000000)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4000000 + 5000 + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMin + 14 * kSec + 425000000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036.854775807s", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-9223372036.854775808s", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827},
  };
  // ASSERT rather than EXPECT, because the value check below dereferences the result and would be
  // invalid on an error.
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(ParseDuration, RejectsMalformedTextWithGoWording) {
  struct Case { std::string in, want; };
  // Messages quote the whole input. The unknown unit is everything between the number and the next
  // digit or '.', so a trailing space or a sign joins it ("s ", "h-"). Bytes that are not valid
  // text appear as \x escapes; the literals are split ("\xff" "ff") so the compiler does not read
  // \xffff as one escape. Overflow rows go one past either int64 end, also when the excess comes
  // from summing units: 9223372036854ms775us808ns totals 9223372036854775808 ns.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x", R"(time: unknown unit "x" in duration "1.5x")"},
      {"x", R"(time: invalid duration "x")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    // The streamed d->count() is evaluated only when the assertion fails, that is, when parsing
    // unexpectedly succeeded.
    ASSERT_FALSE(d.has_value()) << c.in << " parsed as " << d->count();
    EXPECT_EQ(d.error().message(), c.want) << c.in;
  }
}

// Below one second the unit shrinks to ms, µs (the micro sign) or ns with a trimmed fraction. From
// one second up, h, m and s are written largest first, and the seconds part stays even when zero
// (90 minutes gives "1h30m0s"). INT64_MIN formats one nanosecond longer than INT64_MAX, and that
// magnitude, 2^63, is out of int64 range.
TEST(FormatDuration, WritesLargestUnitFirstAndShrinksBelowOneSecond) {
  struct Case { int64_t in; std::string want; };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {1500000, "1.5ms"},
      {300000000, "300ms"},
      {kSec, "1s"},
      {2500000000, "2.5s"},
      {3300000000, "3.3s"},
      {4 * kMin + 5 * kSec, "4m5s"},
      {4 * kMin + 5001 * 1000000LL, "4m5.001s"},
      {5 * kHour + 6 * kMin + 7001 * 1000000LL, "5h6m7.001s"},
      {90 * kMin, "1h30m0s"},
      {8 * kMin + 1, "8m0.000000001s"},
      {-1, "-1ns"},
      {-1000, "-1\xC2\xB5s"},
      {-2500000000, "-2.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(nanoseconds(c.in)), c.want) << c.in;
}

TEST(FormatDuration, RoundTripsThroughParse) {
  // Samples include counts that need all nine fraction digits (kHour + 1 formats as
  // 1h0m0.000000001s) and both int64 extremes. Each must parse back to the same count.
  const int64_t samples[] = {0, 7, 1234, 5678901, kSec - 1, kSec, 61 * kSec + 5,
                             kHour + 1, -kHour - 1, std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min()};
  for (const int64_t n : samples) {
    const std::string text = formatDuration(nanoseconds(n));
    auto back = parseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), n) << text;
  }
}

}  // namespace
}  // namespace ovra
