// The parts both URL readers give (splitURL, parseWSURL), checked against a row of a table.
#pragma once

#include <gtest/gtest.h>

namespace ovra::client {

struct WantParts {
  const char* url;
  bool tls;
  const char* host;
  const char* port;
  const char* target;
  const char* hostHeader;
};

template <class Parts>
void expectParts(const Parts& got, const WantParts& want) {
  EXPECT_EQ(got.tls, want.tls) << want.url;
  EXPECT_EQ(got.host, want.host) << want.url;
  EXPECT_EQ(got.port, want.port) << want.url;
  EXPECT_EQ(got.target, want.target) << want.url;
  EXPECT_EQ(got.hostHeader, want.hostHeader) << want.url;
}

}  // namespace ovra::client
