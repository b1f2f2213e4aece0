/*
 * Checks the exact output of trimSpace, fields, the JSON string writer and base64Encode against
 * fixed expected strings.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace ovra {
namespace {

TEST(Text, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(trimSpace("  tok\n"), "tok");
  // U+00A0 at the front and U+3000 at the back exercise the multi-byte paths of both trimming
  // loops.
  EXPECT_EQ(trimSpace("\xc2\xa0tok\xe3\x80\x80"), "tok");
  EXPECT_EQ(trimSpace(" \t\r\n"), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace("x\xff"), "x\xff");  // an invalid trailing byte is content, not space
}

TEST(Text, FieldsSplitsAtRunsOfSpace) {
  EXPECT_EQ(fields("  sessions \t kill "), (std::vector<std::string>{"sessions", "kill"}));
  EXPECT_TRUE(fields(" \n ").empty());
}

TEST(Text, JsonStringMatchesGoEncoder) {
  // The characters where JSON encoders differ, as the service's own encoder writes them.
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c\n<&>", R"("a\"b\\c\n\u003c\u0026\u003e")"},
      {"\b\f\r\t", R"("\b\f\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xff" "x", R"("\ufffdx")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << c.in;
    // appendJsonString must add after what the string already holds, not replace it.
    std::string appended = "x";
    appendJsonString(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

TEST(Text, Base64Padding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // Built with an explicit length so the trailing NUL byte is part of the input.
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace ovra
