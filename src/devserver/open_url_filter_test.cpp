/*
 * Tests OpenUrlFilter three ways: on whole inputs, on every split of one stream into two reads,
 * and on what it holds back. Each case feeds and then flushes, so held bytes count toward the
 * expected output.
 */
#include "devserver/open_url_filter.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace ovra::devserver {
namespace {

TEST(OpenUrlFilter, StripsKeyedRequestsAndKeepsEverythingElse) {
  const std::string k = "k3y";
  struct Case {
    std::string in;
    std::string out;
    std::vector<std::string> urls;
  } cases[] = {
      {"plain text\r\n", "plain text\r\n", {}},
      {"a\x1b]7770;k3y;https://x.test/p?q=1\ab", "ab", {"https://x.test/p?q=1"}},
      {"\x1b]7770;k3y;http://a\x1b\\", "", {"http://a"}},
      {"\x1b]7770;bad;https://evil\a", "\x1b]7770;bad;https://evil\a", {}},
      {"\x1b]7770;k3;https://evil\a", "\x1b]7770;k3;https://evil\a", {}},
      {"\x1b]7770;k3y\a", "\x1b]7770;k3y\a", {}},
      {"\x1b]7770;k3y;\a", "\x1b]7770;k3y;\a", {}},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m", {}},
      {"\x1b]0;title\a", "\x1b]0;title\a", {}},
      {"x\x1b]7770;k3y;u1\a\x1b]7770;k3y;u2\ay", "xy", {"u1", "u2"}},
      // Another escape inside the request ends it: not a request, passed through.
      {"\x1b]7770;k3y;u\x1b[0m rest", "\x1b]7770;k3y;u\x1b[0m rest", {}},
  };
  // Each case gets a fresh filter, so nothing held back from one input can leak into the next.
  for (const auto& c : cases) {
    OpenUrlFilter f(k);
    std::vector<std::string> urls;
    std::string out = f.feed(c.in, urls);
    out += f.flush();
    EXPECT_EQ(out, c.out) << quote(c.in);
    EXPECT_EQ(urls, c.urls) << quote(c.in);
  }
}

TEST(OpenUrlFilter, FindsRequestsSplitAcrossReads) {
  std::string stream = "before\x1b]7770;key;https://split.test/\aafter\x1b";
  // The cut runs from 0 to the full length, so a read boundary falls once inside the marker, the
  // key, the URL and the terminator. The trailing lone ESC is held back and comes out only through
  // flush.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    OpenUrlFilter f("key");
    std::vector<std::string> urls;
    std::string out = f.feed(stream.substr(0, cut), urls);
    out += f.feed(stream.substr(cut), urls);
    out += f.flush();
    EXPECT_EQ(out, "beforeafter\x1b") << "cut at " << cut;
    EXPECT_EQ(urls, std::vector<std::string>{"https://split.test/"}) << "cut at " << cut;
  }
}

TEST(OpenUrlFilter, HoldsOnlyWhatMayStartARequest) {
  OpenUrlFilter f("key");
  std::vector<std::string> urls;
  EXPECT_EQ(f.feed("abc\x1b]77", urls), "abc");
  EXPECT_TRUE(f.holding());
  EXPECT_EQ(f.flush(), "\x1b]77");
  // "\x1b]8" can no longer begin the marker, so it passes through at once and nothing is held
  // back.
  EXPECT_EQ(f.feed("abc\x1b]8", urls), "abc\x1b]8");
  EXPECT_FALSE(f.holding());
  // An unterminated request longer than the limit is plain output, not held forever.
  std::string longReq = std::string("\x1b]7770;key;") + std::string(OpenUrlFilter::kMaxRequest, 'u');
  // The input runs kMaxRequest bytes past the marker, so couldGrow is false. The ESC is emitted as
  // plain output, and the rest follows it unchanged.
  EXPECT_EQ(f.feed(longReq, urls), longReq);
  EXPECT_TRUE(urls.empty());
}

}  // namespace
}  // namespace ovra::devserver
