/*
 * Table tests of splitURL's parts and error messages, of resolveReference for each kind of
 * reference, and of sameOrigin's verdicts. Each failure message names the URL of the failing row.
 */
#include "client/url.h"

#include <gtest/gtest.h>

#include "client/url_parts_test.h"

namespace ovra::client {
namespace {

TEST(SplitURL, Table) {
  struct Case {
    const char* scheme;
    WantParts want;
  };
  // Rows cover a mixed-case scheme and host, a ".." path kept as written, user information and a
  // fragment dropped, an IPv6 literal, an empty port and a query without a path.
  const Case cases[] = {
      {"http", {"http://127.0.0.1:8080/api/v1/vms", false, "127.0.0.1", "8080", "/api/v1/vms", "127.0.0.1:8080"}},
      {"https", {"HTTPS://Example.com", true, "Example.com", "443", "/", "Example.com"}},
      {"https", {"https://h/base/api/v1/vms/..", true, "h", "443", "/base/api/v1/vms/..", "h"}},
      {"http", {"http://u:p@h:81//x?y=1#frag", false, "h", "81", "//x?y=1", "h:81"}},
      {"http", {"http://[fd00::1]:9/p", false, "fd00::1", "9", "/p", "[fd00::1]:9"}},
      {"http", {"http://h:/p", false, "h", "80", "/p", "h"}},
      {"http", {"http://h?q=1", false, "h", "80", "/?q=1", "h"}},
  };
  for (const auto& c : cases) {
    auto u = splitURL(c.want.url);
    ASSERT_TRUE(u) << c.want.url << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.want.url;
    expectParts(*u, c.want);
  }
  struct Bad {
    const char* url;
    const char* why;
  };
  const Bad bad[] = {
      {"::not a url", "invalid character in URL"},
      {"/relative", "missing protocol scheme"},
      {"http:/one-slash", "missing host"},
      {"http:///p", "missing host"},
      {"http://h:8x/", "invalid port"},
      {"http://h:65536/", "invalid port"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h/a\r\nX: y", "invalid character in URL"},
  };
  for (const auto& b : bad) {
    auto u = splitURL(b.url);
    ASSERT_FALSE(u) << b.url;
    EXPECT_EQ(u.error().message(), b.why) << b.url;
  }
}

TEST(ResolveReference, Table) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // Rows cover an absolute reference, a network path, an absolute path with dot segments and a
  // query, relative paths, a query alone, an empty reference and a base without a path.
  const Case cases[] = {
      {"http://h:1/a/b?q", "https://other/x", "https://other/x"},
      {"http://h:1/a/b?q", "//other:2/x", "http://other:2/x"},
      {"http://h:1/a/b?q", "/next", "http://h:1/next"},
      {"http://h:1/a/b?q", "/x/../y?z=1", "http://h:1/y?z=1"},
      {"http://h:1/a/b?q", "c", "http://h:1/a/c"},
      {"http://h:1/a/b?q", "../c/./d", "http://h:1/c/d"},
      {"http://h:1/a/b?q", "?r", "http://h:1/a/b?r"},
      {"http://h:1/a/b?q", "", "http://h:1/a/b?q"},
      {"http://h:1", "c", "http://h:1/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(SameOrigin, Table) {
  struct Case { const char* a; const char* b; bool same; };
  // Rows cover letter case, implied and zero-padded ports, scheme changes in both directions,
  // other ports and subdomains, and a name against an address.
  const Case cases[] = {
      {"http://h:8080/a", "http://h:8080/b?x", true},
      {"https://Svc.Example/a", "HTTPS://svc.example:443/b", true},  // letter case, implied port
      {"http://h/a", "http://h:80/b", true},
      {"http://h:8080/a", "http://h:08080/b", true},
      {"http://h:8080/a", "http://h:8081/a", false},                 // another port of the host
      {"https://h/a", "http://h/a", false},                          // the token would go in clear
      {"http://h/a", "https://h/a", false},
      {"https://h/a", "https://h:8443/a", false},
      {"https://h/a", "https://sub.h/a", false},
      {"https://sub.h/a", "https://h/a", false},
      {"http://127.0.0.1:9/a", "http://localhost:9/a", false},
  };
  for (const auto& c : cases) {
    auto a = splitURL(c.a);
    auto b = splitURL(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(sameOrigin(*a, *b), c.same) << c.a << " -> " << c.b;
  }
}

}  // namespace
}  // namespace ovra::client
