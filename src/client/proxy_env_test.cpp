#include "client/proxy_env.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace ovra::client {
namespace {

using ovra::testing::NoProxyEnv;
using ovra::testing::ScopedEnv;

TEST(NoProxy, Table) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool exempt;
  };
  const Case cases[] = {
      {"", "api.example.com", "443", false},
      {"*", "api.example.com", "443", true},
      {"intranet, * ,x", "api.example.com", "443", true},
      // names: the name itself and its subdomains, with or without a leading dot, any case
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", true},
      {".example.com", "a.b.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {"Example.COM", "API.example.com.", "443", true},
      {"other.org,  example.com ", "api.example.com", "80", true},
      {"api.example.com", "example.com", "443", false},
      // ports
      {"example.com:8443", "api.example.com", "8443", true},
      {"example.com:8443", "api.example.com", "443", false},
      {"192.0.2.7:80", "192.0.2.7", "80", true},
      {"192.0.2.7:80", "192.0.2.7", "81", false},
      {"[fd00::1]:443", "fd00::1", "443", true},
      {"[fd00::1]:443", "fd00::1", "80", false},
      // addresses and blocks, compared only with hosts written as addresses
      {"192.0.2.7", "192.0.2.7", "443", true},
      {"192.0.2.7", "192.0.2.8", "443", false},
      {"10.0.0.0/8", "10.20.30.40", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.0.2.0/25", "192.0.2.127", "443", true},
      {"192.0.2.0/25", "192.0.2.128", "443", false},
      {"fd00::/8", "fd12:3456::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"fd00::1", "[fd00::1]", "443", true},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"192.0.2.7", "::ffff:192.0.2.7", "443", true},
      // entries that are not understood exempt nothing
      {"10.0.0.0/99,[::1,:80,.", "10.0.0.1", "80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.exempt) << '"' << c.list << "\" " << c.host << ":" << c.port;
  }
}

TEST(Loopback, NamesAndAddresses) {
  for (const char* h : {"localhost", "LOCALHOST", "localhost.", "api.localhost", "127.0.0.1", "127.8.9.10", "::1",
                        "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  // Decided on the name as written: a name that resolves to loopback is not loopback here.
  for (const char* h : {"localhost.example.com", "mylocalhost", "128.0.0.1", "::2", "0.0.0.0", "vm", "example.com"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(ProxyURL, Table) {
  struct Case {
    const char* value;
    const char* host;
    const char* port;
    bool creds;
    const char* user;
    const char* password;
    const char* display;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", "3128", false, "", "", "http://proxy.corp:3128"},
      {"proxy.corp:3128", "proxy.corp", "3128", false, "", "", "http://proxy.corp:3128"},
      {"HTTP://proxy.corp/", "proxy.corp", "80", false, "", "", "http://proxy.corp:80"},
      {" http://u%40corp:p%3Ass@proxy:8080/ ", "proxy", "8080", true, "u@corp", "p:ss", "http://proxy:8080"},
      {"http://user@proxy:1", "proxy", "1", true, "user", "", "http://proxy:1"},
      {"http://[fd00::5]:3128", "fd00::5", "3128", false, "", "", "http://[fd00::5]:3128"},
  };
  for (const auto& c : cases) {
    auto p = parseProxyURL(c.value);
    ASSERT_TRUE(p) << c.value << ": " << p.error().message();
    EXPECT_EQ(p->host, c.host) << c.value;
    EXPECT_EQ(p->port, c.port) << c.value;
    EXPECT_EQ(p->hasCredentials, c.creds) << c.value;
    EXPECT_EQ(p->user, c.user) << c.value;
    EXPECT_EQ(p->password, c.password) << c.value;
    EXPECT_EQ(p->display(), c.display) << c.value;
  }
  // RFC 7617's example.
  auto p = parseProxyURL("http://Aladdin:open%20sesame@p:1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->authorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(parseProxyURL("http://p:1")->authorization(), "");

  const std::pair<const char*, const char*> bad[] = {
      {"socks5://p:1080", "proxy scheme \"socks5\" is not supported (only http:// proxies are)"},
      {"https://p:443", "proxy scheme \"https\" is not supported (only http:// proxies are)"},
      {"http://:3128", "no host"},
      {"http://p:x", "invalid port"},
      {"http://p:99999", "invalid port"},
      {"http://u:%zz@p:1", "invalid escape in the credentials"},
  };
  for (const auto& [value, why] : bad) {
    auto r = parseProxyURL(value);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message(), why) << value;
  }
}

TEST(ProxyFor, VariablesBySchemeAndPrecedence) {
  NoProxyEnv clean;
  auto hostOf = [](bool tls, const char* host = "api.example.com") -> std::string {
    auto p = proxyFor(tls, host, tls ? "443" : "80");
    if (!p) return "error: " + p.error().message();
    return *p ? (*p)->host : "direct";
  };
  EXPECT_EQ(hostOf(true), "direct");
  {
    ScopedEnv upper("HTTPS_PROXY", "upper-tls:1");
    ScopedEnv plainUpper("HTTP_PROXY", "upper-plain:1");
    EXPECT_EQ(hostOf(true), "upper-tls");
    EXPECT_EQ(hostOf(false), "upper-plain");
    ScopedEnv lower("https_proxy", "lower-tls:1");
    ScopedEnv plainLower("http_proxy", "lower-plain:1");
    EXPECT_EQ(hostOf(true), "lower-tls");  // the lower-case spelling wins
    EXPECT_EQ(hostOf(false), "lower-plain");
    EXPECT_EQ(hostOf(true, "localhost"), "direct");  // loopback never goes through a proxy
    EXPECT_EQ(hostOf(true, "127.0.0.1"), "direct");
    EXPECT_EQ(hostOf(false, "[::1]"), "direct");
    {
      ScopedEnv no("no_proxy", "example.com");
      EXPECT_EQ(hostOf(true), "direct");
      EXPECT_EQ(hostOf(true, "example.org"), "lower-tls");
      ScopedEnv noUpper("NO_PROXY", "example.org");  // the upper-case spelling wins here
      EXPECT_EQ(hostOf(true), "lower-tls");
      EXPECT_EQ(hostOf(true, "example.org"), "direct");
    }
    ScopedEnv empty("https_proxy", "");  // empty counts as unset
    EXPECT_EQ(hostOf(true), "upper-tls");
  }
  // Only the variable is named: its value may carry a password.
  ScopedEnv broken("https_proxy", "socks5://user:secret@p:1");
  EXPECT_EQ(hostOf(true),
            "error: invalid proxy URL in https_proxy: proxy scheme \"socks5\" is not supported (only http:// "
            "proxies are)");
}

}  // namespace
}  // namespace ovra::client
