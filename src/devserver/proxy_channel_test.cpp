/*
 * Tests parseProxyInit on accepted inits and on refused ones. Accepted inits include port 65535
 * and extra keys in any order. For refused inits the exact error text is checked, because the
 * client is told that text.
 */
#include "devserver/proxy_channel.h"

#include <gtest/gtest.h>

namespace ovra::devserver {
namespace {

TEST(ProxyInit, TargetOrTheReasonForTheClient) {
  auto ok = parseProxyInit(R"({"proxy_host":"db","proxy_port":5432})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->host, "db");
  EXPECT_EQ(ok->port, 5432);
  auto edge = parseProxyInit(R"({"proxy_port":65535,"proxy_host":"127.0.0.1","other":1})");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->port, 65535);

  // Each refused input is paired with its expected message. The inputs cover non-objects; a host
  // that is missing, empty or not a string; and a port that is missing, zero, above 65535,
  // negative, a string or fractional.
  const std::pair<std::string, std::string> refused[] = {
      {"not json", "the first message must be a JSON object"},
      {"[1,2]", "the first message must be a JSON object"},
      {R"({"proxy_port":80})", "proxy_host is required"},
      {R"({"proxy_host":"","proxy_port":80})", "proxy_host is required"},
      {R"({"proxy_host":7,"proxy_port":80})", "proxy_host is required"},
      {R"({"proxy_host":"db"})", "proxy_port must be a port number (1 to 65535)"},
      {R"({"proxy_host":"db","proxy_port":0})", "proxy_port must be a port number (1 to 65535)"},
      {R"({"proxy_host":"db","proxy_port":65536})", "proxy_port must be a port number (1 to 65535)"},
      {R"({"proxy_host":"db","proxy_port":-80})", "proxy_port must be a port number (1 to 65535)"},
      {R"({"proxy_host":"db","proxy_port":"80"})", "proxy_port must be a port number (1 to 65535)"},
      {R"({"proxy_host":"db","proxy_port":80.5})", "proxy_port must be a port number (1 to 65535)"},
  };
  for (const auto& [text, reason] : refused) {
    auto got = parseProxyInit(text);
    // ASSERT stops the case before error() is read from a result that parsed.
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), reason) << text;
  }
}

}  // namespace
}  // namespace ovra::devserver
