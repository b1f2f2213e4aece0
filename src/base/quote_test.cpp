#include "base/quote.h"

#include <gtest/gtest.h>

namespace ovra {
namespace {

TEST(Quote, MatchesGoQuoteForTable) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                       // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate is invalid
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(EscapeControls, ControlsBecomeEscapesAndOtherTextStays) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", ""},
      {"web-1 \"quoted\" back\\slash", "web-1 \"quoted\" back\\slash"},  // no quoting of its own
      {"caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0\xe2\x80\xae \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0\xe2\x80\xae \xf0\x9f\x98\x80"},
      {"\x1b]0;title\a", R"(\x1b]0;title\a)"},                    // OSC window title
      {"\x1b]52;c;aGk=\x1b\\", R"(\x1b]52;c;aGk=\x1b\)"},       // OSC 52 clipboard
      {"\x1b[6n", R"(\x1b[6n)"},                                  // CSI query
      {"\xc2\x9b" "6n \xc2\x80 \xc2\x9f", R"(\u009b6n \u0080 \u009f)"},  // C1 controls
      {"a\tb\nc\rd", R"(a\tb\nc\rd)"},
      {std::string("\x00\x07\x08\x0b\x0c\x1f\x7f", 7), R"(\x00\a\b\v\f\x1f\x7f)"},
      {"\x9b" "6n \xff", R"(\x9b6n \xff)"},                        // bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.want;
  // Texts made of lines keep them, and nothing else.
  EXPECT_EQ(escapeControls("one\ntwo\r\n\x1b[2J\tthree\n", true), R"(one
two\r
\x1b[2J\tthree
)");
}

}  // namespace
}  // namespace ovra
