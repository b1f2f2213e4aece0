#include "base/text.h"

#include <gtest/gtest.h>

namespace ovra {
namespace {

TEST(Text, TrimSpaceHandlesUnicodeBlanks) {
  EXPECT_EQ(trimSpace("  tok\n"), "tok");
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
  EXPECT_EQ(jsonString("a\"b\\c\n<&>"), R"("a\"b\\c\n\u003c\u0026\u003e")");
  EXPECT_EQ(jsonString(std::string("\x01\x7f", 2)), "\"\\u0001\x7f\"");
  EXPECT_EQ(jsonString("\xff" "x"), R"("\ufffdx")");
  EXPECT_EQ(jsonString("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(jsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(Text, Base64Padding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace ovra
