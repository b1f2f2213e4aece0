// What the tests of the channel commands (shell, exec, proxy, backup, sync) share: the command run
// for real in a child process against a scripted service, and the names they use unqualified.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child_process.h"

namespace ovra::cli {

using client::MessageKind;
using client::wstest::ScriptedPeer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ovra::testing::asMain;
using ovra::testing::Child;
using ovra::testing::Sandbox;

// What the service saw of the channel the command opened: the path, the sandbox's token, and a
// first (init) message in text form that is exactly `init`.
inline void expectChannel(ScriptedPeer& peer, const std::string& path, const std::string& init) {
  ASSERT_TRUE(peer.waitAccepted());
  EXPECT_EQ(peer.target(), path);
  EXPECT_EQ(peer.headers()["authorization"], "Bearer tok-1");
  auto m = peer.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, MessageKind::Text);
  EXPECT_EQ(m->data, init);
}

}  // namespace ovra::cli
