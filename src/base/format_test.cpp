/*
 * Tests the text helpers: TableWriter column alignment, JSON parsing and re-indentation that keep
 * scalars as written, and RFC 3339 timestamps shown as local text in the offset they carry.
 */
#include <gtest/gtest.h>

#include "base/json_raw.h"
#include "base/table.h"
#include "base/timefmt.h"

namespace ovra {
namespace {

TEST(TableWriter, PadsEveryColumnButTheLast) {
  TableWriter tw;
  // Each column is padded to its widest cell plus two spaces, counted in characters, not bytes.
  // "né" is two characters, so it pads to six like "NAME".
  tw.write("ID\tNAME\tCID\tSTATUS\tIPv6 ADDRESS\n");
  tw.write("a\t\t3\trunning\t-\n");
  tw.write("long-id\tné\t12345\tx\tfd00::1\n");
  EXPECT_EQ(tw.flush(),
            "ID       NAME  CID    STATUS   IPv6 ADDRESS\n"
            "a              3      running  -\n"
            "long-id  né    12345  x        fd00::1\n");
}

TEST(TableWriter, ColumnsAreRunsOfLinesWithThatCell) {
  TableWriter tw;
  // A line without a tab ends the run of lines sharing a column. "a" and "longer" are therefore
  // aligned separately, with widths 3 and 8.
  tw.write("a\tb\nno tabs here\nlonger\tc\n");
  EXPECT_EQ(tw.flush(), "a  b\nno tabs here\nlonger  c\n");
}

TEST(JsonIndent, CopiesScalarsAndNestsWithPrefix) {
  auto out = json::indent(R"({"a":1.50,"b":[true,null,"x\u00e9"],"c":{},"d":[],"e":{"f":1e3}})", "    ", "  ");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "{\n"
            "      \"a\": 1.50,\n"
            "      \"b\": [\n"
            "        true,\n"
            "        null,\n"
            "        \"x\\u00e9\"\n"
            "      ],\n"
            "      \"c\": {},\n"
            "      \"d\": [],\n"
            "      \"e\": {\n"
            "        \"f\": 1e3\n"
            "      }\n"
            "    }");
  EXPECT_EQ(json::indent("\"str\"", "", "  ").value(), "\"str\"");
  EXPECT_EQ(json::indent(" 42 ", "", "  ").value(), "42");
}

TEST(JsonParse, RejectsMalformedAndDecodes) {
  // Covers truncation, a trailing comma, a missing colon, a leading zero, an empty fraction, an
  // unknown escape, a partial literal, trailing text and a raw control character in a string.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"\\x\"", "tru", "[1] x", "\"a\x01\""}) {
    EXPECT_FALSE(json::parse(bad)) << bad;
  }
  auto v = json::parse(R"({"name":"first","NAME":"a\"b\ud83d\ude00"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("name")->str(), "a\"b\xf0\x9f\x98\x80");  // the last matching key wins
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(json::parseFirst("[1] trailing").value().elements.size(), 1u);
  EXPECT_EQ(json::parseFirst(" \n").error().message(), "EOF");
  std::string deep(100000, '[');
  EXPECT_FALSE(json::parse(deep));  // bounded depth, no stack overflow
}

TEST(Rfc3339, DisplayInWrittenOffset) {
  struct Case { std::string in; std::optional<std::string> want; };
  const Case cases[] = {
      {"2025-03-04T05:06:07Z", "2025-03-04 05:06:07"},
      {"2025-03-04T05:06:07.5+02:00", "2025-03-04 05:06:07"},
      {"2024-02-29T23:59:59-11:30", "2024-02-29 23:59:59"},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-04 05:06:07Z", std::nullopt},
      {"2025-03-04T05:06:07", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // The time stays in the written offset with no conversion to UTC, and fractional seconds are
  // dropped. 2025-02-29 is rejected because 2025 is not a leap year.
  for (const auto& c : cases) EXPECT_EQ(rfc3339ToLocalText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ovra
