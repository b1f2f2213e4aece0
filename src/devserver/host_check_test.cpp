/*
 * Runs hostAllowed over one table with port "8080" and two own names, one ending in a dot. The
 * accepted cases are loopback forms and own names in any letter case. The refused cases are a
 * wrong or empty port, rebound or lookalike names, non-loopback addresses and malformed brackets.
 */
#include "devserver/host_check.h"

#include <gtest/gtest.h>

namespace ovra::devserver {
namespace {

TEST(HostAllowed, LoopbackAndOwnNamesOnly) {
  const std::vector<std::string> names = {"devbox", "devbox.corp.example."};
  struct Case { const char* host; bool ok; };
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},  // no port: the scheme's own, as a browser writes it
      {"127.1.2.3:8080", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"devbox:8080", true},
      {"DEVBOX.corp.example:8080", true},
      {"devbox.corp.example.:8080", true},
      {"127.0.0.1:8081", false},  // the right host, another service's port
      {"localhost:", false},
      {"evil.example:8080", false},  // a name rebound to 127.0.0.1
      {"localhost.evil.example:8080", false},
      {"127.0.0.1.evil.example:8080", false},
      {"128.0.0.1:8080", false},
      {"10.0.0.1:8080", false},
      {"[::2]:8080", false},
      {"[::ffff:127.0.0.1]:8080", false},
      {"[localhost]:8080", false},
      {"[::1:8080", false},
      {"::1", false},
      {"", false},
      {":8080", false},
  };
  // The host goes into the failure message, so a failing case shows which header it was.
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, names, "8080"), c.ok) << c.host;
}

}  // namespace
}  // namespace ovra::devserver
