#include "cli/exec.h"

#include <termios.h>

#include "cli/channel_command_test.h"
#include "cli/exit_status.h"

namespace ovra::cli {
namespace {

TEST(ExecCommand, WordsJoinedWithBlanksAndPtyDecision) {
  EXPECT_EQ(joinCommand({"ls", "-l", "my dir"}), "ls -l my dir");
  EXPECT_EQ(joinCommand({"echo"}), "echo");
  EXPECT_EQ(joinCommand({"a", "", "b"}), "a  b");
  struct Case {
    bool t, T, want;
  };
  for (const auto& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, false}, Case{true, true, false}}) {
    ExecConfig cfg;
    cfg.ForcePTY = c.t;
    cfg.DisablePTY = c.T;
    EXPECT_EQ(allocatePTY(cfg), c.want) << c.t << c.T;
  }
  EXPECT_EQ(execInitMessage("", 0, 0, "ls -la", false), R"({"term":"","cols":0,"rows":0,"command":"ls -la","pty":false})");
  EXPECT_EQ(execInitMessage("xterm", 80, 24, "top", true), R"({"term":"xterm","cols":80,"rows":24,"command":"top","pty":true})");
}

Error runExec(ExecConfig cfg) { return execVM(&cfg); }

// What the entry point makes of the handler's result: the "Error: " line and the status.
int runAsMain(ExecConfig cfg) { return reportResult(execVM(&cfg)); }

// A child's body: exec of `command` on ovra vm1 as the entry point runs it, with the sandbox's
// configuration, with a pseudo-terminal (-t) or without.
std::function<int()> execMain(const Sandbox& box, std::vector<std::string> command, bool pty) {
  return [&box, command = std::move(command), pty] {
    box.enter();
    ExecConfig cfg;
    cfg.VM = "vm1";
    cfg.ForcePTY = pty;
    cfg.Command = command;
    return runAsMain(cfg);
  };
}

TEST(ExecStart, CommandIsRequiredBeforeAnythingElse) {
  // No ovra is configured and no service is reachable: the missing command is still what counts.
  Sandbox box("http://127.0.0.1:1");
  Child child(asMain(box, [] { return runExec(ExecConfig{}); }), false);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.errors(), "command is required\n");
}

TEST(ExecStart, PtyNeedsATerminal) {
  Sandbox box("http://127.0.0.1:1");
  ExecConfig cfg;
  cfg.VM = "vm1";
  cfg.ForcePTY = true;
  cfg.Command = {"true"};
  Child child(asMain(box, [cfg] { return runExec(cfg); }), false);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.errors(), "cannot allocate PTY: stdin is not a terminal\n");
}

// Without a terminal: input forwarded, the end of input marked and the exchange kept open until
// the remote status arrives; output and status passed through.
TEST(ExecRun, InputEndDoesNotCutTheCommandShort) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child(execMain(box, {"sort", "-r", "my file"}, false), false);
  ASSERT_NO_FATAL_FAILURE(expectChannel(peer, "/api/v1/vms/vm1/shell",
                                        R"({"term":"","cols":0,"rows":0,"command":"sort -r my file","pty":false})"));
  // Without a terminal no byte is special.
  child.type(std::string("b\x1e\x1d\na\n", 6));
  std::string input;
  while (input.size() < 6) {
    auto m = peer.read();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->kind, MessageKind::Binary);
    ASSERT_FALSE(m->data.empty());
    input += m->data;
  }
  EXPECT_EQ(input, std::string("b\x1e\x1d\na\n", 6));
  child.closeInput();
  // The end of input is marked by one empty binary message.
  auto end = peer.read();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, MessageKind::Binary);
  EXPECT_EQ(end->data, "");
  // Output and status after the end of input still arrive.
  ASSERT_FALSE(peer.send(MessageKind::Binary, std::string("a\n\x1d\nb\n", 6)));
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"session","session":"ignored"})"));
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit","code":3})"));
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.output(), std::string("a\n\x1d\nb\n", 6));
  EXPECT_EQ(child.errors(), "");
  // Nothing follows the mark.
  auto after = peer.read();
  EXPECT_FALSE(after.has_value() && after->kind == MessageKind::Binary);
}

TEST(ExecRun, ExitStatusFollowsTheRemoteEnding) {
  struct Case {
    std::string control;  // "close N": the service closes with status N; "drop": the connection breaks
    int status;
    std::string errors = "";
  };
  const Case cases[] = {
      {R"({"type":"exit","code":0})", 0},
      {R"({"type":"exit","code":1})", 1},
      {R"({"type":"exit","code":7})", 7},
      {R"({"type":"exit","code":255})", 255},
      // Codes the process status cannot hold never truncate to success.
      {R"({"type":"exit","code":-1})", 255},
      {R"({"type":"exit","code":256})", 255},
      {R"({"type":"exit","code":4294967296})", 255},
      {R"({"type":"exit","code":"x"})", 0},
      {R"({"type":"signal","name":"TERM"})", 128},
      {R"({"type":"signal"})", 128},
      {"close 1000", 0},
      // A channel that fails before the end is reported is not the command's success.
      {"close 1011", 255, "Error: connection lost: channel closed by peer: status 1011, reason \"boom\"\n"},
      {"drop", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    ScriptedPeer peer;
    Sandbox box(ovra::testing::apiURLOf(peer));
    Child child(execMain(box, {"x"}, false), false);
    ASSERT_TRUE(peer.waitAccepted());
    ASSERT_TRUE(peer.read().has_value());
    ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"nothing"})"));
    ASSERT_FALSE(peer.send(MessageKind::Binary, "out"));
    if (c.control == "close 1000") ASSERT_FALSE(peer.close(1000, ""));
    else if (c.control == "close 1011") ASSERT_FALSE(peer.close(1011, "boom"));
    else if (c.control == "drop") peer.drop();
    else ASSERT_FALSE(peer.send(MessageKind::Text, c.control));
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_EQ(child.output(), "out");
    if (c.control == "drop") EXPECT_THAT(child.errors(), StartsWith("Error: connection lost: "));
    else EXPECT_EQ(child.errors(), c.errors);
  }
}

TEST(ExecRun, WithATerminalCtrlCaretDisconnectsAndCtrlBracketIsData) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child(
      [&] {
        box.enter();
        ::setenv("TERM", "vt220", 1);
        ExecConfig cfg;
        cfg.VM = "vm1";
        cfg.ForcePTY = true;
        cfg.Command = {"top"};
        return runAsMain(cfg);
      },
      true, 77, 33);
  ASSERT_TRUE(peer.waitAccepted());
  auto init = peer.read();
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->data, R"({"term":"vt220","cols":77,"rows":33,"command":"top","pty":true})");
  // Output on the screen means raw mode is on: only then is Ctrl+C a byte rather than a signal.
  ASSERT_FALSE(peer.send(MessageKind::Binary, "ready"));
  child.waitOutput("ready");
  child.type("q\x1d\x03");
  auto m = peer.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "q\x1d\x03");
  child.type("zz\x1e");
  EXPECT_FALSE(peer.read().has_value());
  ASSERT_TRUE(peer.clientClose().has_value());
  EXPECT_EQ(peer.clientClose()->code, 1000);
  EXPECT_EQ(peer.clientClose()->reason, "user disconnect");
  EXPECT_EQ(child.wait(), 0);
  // Written after the terminal's own mode is back, so its line ends are the terminal's.
  EXPECT_THAT(child.output(), HasSubstr("[Connection closed by Ctrl+^]"));
  termios t{};
  ASSERT_EQ(::tcgetattr(child.master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST(ExecRun, WithATerminalANonZeroStatusRestoresTheTerminalFirst) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child(execMain(box, {"false"}, true), true);
  ASSERT_TRUE(peer.waitAccepted());
  ASSERT_TRUE(peer.read().has_value());
  ASSERT_FALSE(peer.send(MessageKind::Binary, "ready"));
  child.waitOutput("ready");
  termios during{};
  ASSERT_EQ(::tcgetattr(child.master(), &during), 0);
  EXPECT_FALSE(during.c_lflag & ECHO);
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit","code":5})"));
  EXPECT_EQ(child.wait(), 5);
  termios t{};
  ASSERT_EQ(::tcgetattr(child.master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_oflag & OPOST);
}

TEST(ExecRun, WithATerminalALostConnectionRestoresTheTerminalAndSaysSo) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child(execMain(box, {"make", "test"}, true), true);
  ASSERT_TRUE(peer.waitAccepted());
  ASSERT_TRUE(peer.read().has_value());
  ASSERT_FALSE(peer.send(MessageKind::Binary, "ready"));
  child.waitOutput("ready");
  peer.drop();
  EXPECT_EQ(child.wait(), 255);
  EXPECT_THAT(child.errors(), StartsWith("Error: connection lost: "));
  termios t{};
  ASSERT_EQ(::tcgetattr(child.master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
}

}  // namespace
}  // namespace ovra::cli
