/*
 * Table tests for the strconv conversions covering accepted spellings, bit-width limits, sign
 * handling and exact error messages. Each case starts the output at a sentinel such as -7 or 7, so
 * the checks also show what is written on failure. That is 0 after a syntax error, the nearest
 * limit after a range error, and nothing at all for a rejected bool.
 */
#include "framework/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovra::fw {
namespace {

TEST(ParseBool, AcceptsOnlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_FALSE(parseBool(t, v)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_FALSE(parseBool(f, v)) << f;
    EXPECT_FALSE(v) << f;
  }
  // Mixed-case "tRUE", a leading blank and other digits are all rejected.
  for (const char* bad : {"", "yes", "tRUE", "maybe", " true", "2"}) {
    bool v = true;
    Error err = parseBool(bad, v);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(v) << "rejected text must not change the value: " << bad;
  }
  bool v = false;
  EXPECT_EQ(parseBool("maybe", v).message(), R"(strconv.ParseBool: parsing "maybe": invalid syntax)");
  EXPECT_EQ(parseBool("", v).message(), R"(strconv.ParseBool: parsing "": invalid syntax)");
}

TEST(ParseInt, SignedDecimalWithinBitSize) {
  struct Case { std::string in; int bits; int64_t want; std::string err; };
  // Cases at the edges of 8, 32 and 64 bits check the clamped value alongside the message.
  // Underscores, hex prefixes, blanks, a lone sign and doubled signs are syntax errors.
  const Case cases[] = {
      {"0", 64, 0, ""},
      {"-0", 64, 0, ""},
      {"+42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"9223372036854775807", 64, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 64, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 64, std::numeric_limits<int64_t>::max(),
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, std::numeric_limits<int64_t>::min(),
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", 64, std::numeric_limits<int64_t>::max(),
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"127", 8, 127, ""},
      {"128", 8, 127, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 8, -128, ""},
      {"-129", 8, -128, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"2147483648", 32, 2147483647, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"", 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"x", 64, 0, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"1_000", 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 64, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {" 1", 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"--1", 64, 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // -7 differs from every expected value, so a missing write would show.
    int64_t v = -7;
    Error err = parseInt(c.in, c.bits, v);
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(ParseUint, RejectsSignsAndClampsOnOverflow) {
  struct Case { std::string in; int bits; uint64_t want; std::string err; };
  // Either sign is a syntax error because the digit loop accepts digits only; overflow clamps to
  // the width's maximum.
  const Case cases[] = {
      {"0", 64, 0, ""},
      {"18446744073709551615", 64, std::numeric_limits<uint64_t>::max(), ""},
      {"18446744073709551616", 64, std::numeric_limits<uint64_t>::max(),
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"255", 8, 255, ""},
      {"256", 8, 255, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"+1", 64, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"", 16, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    uint64_t v = 7;
    Error err = parseUint(c.in, c.bits, v);
    EXPECT_EQ(err.message(), c.err) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(ParseFloat, DecimalHexAndSpecialForms) {
  struct Case { std::string in; int bits; double want; std::string err; };
  // "1e-400" underflows to zero without an error, while overflow at either width is a range error
  // that leaves infinity.
  const Case cases[] = {
      {"1.5", 64, 1.5, ""},
      {"-2", 64, -2, ""},
      {".5", 64, 0.5, ""},
      {"5.", 64, 5, ""},
      {"1e3", 64, 1000, ""},
      {"1E-2", 64, 0.01, ""},
      {"+0x1p-2", 64, 0.25, ""},
      {"1e400", 64, std::numeric_limits<double>::infinity(),
       R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"1e39", 32, std::numeric_limits<double>::infinity(),
       R"(strconv.ParseFloat: parsing "1e39": value out of range)"},
      {"1e-400", 64, 0, ""},
      {"", 64, 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1.5x", 64, 0, R"(strconv.ParseFloat: parsing "1.5x": invalid syntax)"},
      {" 1", 64, 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"0x1", 64, 0, R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"1e", 64, 0, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {".", 64, 0, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
  };
  for (const auto& c : cases) {
    double v = 7;
    Error err = parseFloat(c.in, c.bits, v);
    EXPECT_EQ(err.message(), c.err) << c.in;
    // Syntax-error cases are checked by message only; range cases also check the infinity left in
    // v.
    if (c.err.empty() || std::isinf(c.want)) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  double v = 0;
  // Special forms match regardless of case, and a sign is allowed before Infinity.
  EXPECT_FALSE(parseFloat("-Infinity", 64, v));
  EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(parseFloat("NaN", 64, v));
  EXPECT_TRUE(std::isnan(v));
}

TEST(UnquoteString, GoEscapesAndMalformedLiterals) {
  struct Case { std::string in; bool ok; std::string want; };
  // Covers every escape family and a lone invalid byte becoming the replacement character. It also
  // covers failures for an unknown escape (including \'), an octal value above 255, a surrogate, a
  // short \x, a raw newline and missing quotes.
  const Case cases[] = {
      {R"("plain")", true, "plain"},
      {R"("")", true, ""},
      {R"("a\"b")", true, "a\"b"},
      {R"("tab\there\n")", true, "tab\there\n"},
      {R"("\x41\101\u00e9\U0001F600")", true, "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\\")", true, "\\"},
      {"\"\xff\"", true, "\xEF\xBF\xBD"},
      {R"("\q")", false, ""},
      {R"("\'")", false, ""},
      {R"("\400")", false, ""},
      {R"("\uD800")", false, ""},
      {R"("\x4")", false, ""},
      {"\"a\nb\"", false, ""},
      {R"("unterminated)", false, ""},
      {R"(noquotes)", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(unquoteString(c.in, out), c.ok) << c.in;
    // The output is compared only on success.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace ovra::fw
