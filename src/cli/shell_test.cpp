/*
 * Tests for the interactive shell command: the line buffer, where a session's last line is saved
 * and loaded again, the exact control messages and their decoding, and whole runs. In a whole run
 * the command runs in a child process on a pseudo-terminal, talking to a ScriptedPeer that first
 * answers the ovra status request and then accepts the channel. The ShellRun fixture and the
 * helpers below fix that order: the status request is answered, the channel is accepted, and the
 * init message is read before the test sends output or types keys. Each run then checks the close
 * frame, the exit status, the terminal mode and the saved-line file.
 */
#include "cli/shell.h"

#include <termios.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/channel_command_test.h"
#include "testing/scoped_env.h"

namespace ovra::cli {
namespace {

using ovra::testing::ScopedEnv;

TEST(LineBuffer, KeepsTheUnfinishedLineOfAtMost4096Bytes) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  // Only the last 4096 bytes of the unfinished line are kept. For example, 5000 x's plus "END" is
  // 5003 bytes, which leaves 4093 x's and "END". Two writes of 3000 a's and 3000 b's make 6000
  // bytes, so 1096 a's remain ahead of the 3000 b's. Escape sequences are kept as plain bytes.
  const Case cases[] = {
      {{"abc\r\ndef"}, "def"},
      {{"ab", "c\nd", "e"}, "de"},
      {{"prompt$ \x1b[1mbold\x1b[0m"}, "prompt$ \x1b[1mbold\x1b[0m"},
      {{"line\r"}, ""},
      {{std::string(5000, 'x') + "END"}, std::string(4093, 'x') + "END"},
      {{std::string(3000, 'a'), std::string(3000, 'b')}, std::string(1096, 'a') + std::string(3000, 'b')},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case, so no case sees the tail left by the one before it.
    lineBuffer b;
    for (const auto& w : c.writes) b.Write(w);
    EXPECT_EQ(b.Get(), c.want);
  }
}

// The base is XDG_CONFIG_HOME when set, else HOME plus "/.config", else a relative path. "..." is
// an ordinary name, while ".", ".." and names with a slash or backslash give an empty path.
TEST(SessionState, PathsFollowTheConfigurationBase) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* vm;
    const char* session;
    const char* want;
  };
  const Case cases[] = {
      {"/x/cfg", "/h", "web1", "main", "/x/cfg/ovra/sessions/web1/main"},
      {"/x/cfg", "/h", "web1", "", "/x/cfg/ovra/sessions/web1"},
      {nullptr, "/h", "web1", "s", "/h/.config/ovra/sessions/web1/s"},
      {nullptr, nullptr, "web1", "s", "ovra/sessions/web1/s"},
      {"/x", "/h", "web1", "..", ""},
      {"/x", "/h", "web1", ".", ""},
      {"/x", "/h", "web1", "a/b", ""},
      {"/x", "/h", "web1", "a\\b", ""},
      {"/x", "/h", "web1", "...", "/x/ovra/sessions/web1/..."},
  };
  for (const auto& c : cases) {
    // A null value stands for an unset variable, as the expected paths show.
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(sessionStatePath(c.vm, c.session), c.want) << c.vm << " " << c.session;
  }
}

TEST(SessionState, SaveLoadOnceAndClear) {
  Sandbox box("http://unused");
  ScopedEnv x("XDG_CONFIG_HOME", box.config().c_str());
  // The explicit length 22 keeps the NUL byte and "tail" after it, so the file has to hold raw
  // bytes rather than a C string.
  const std::string line("user@vm:~$ ls \x1b[K\0tail", 22);
  ASSERT_FALSE(saveCurrentLine("web1", "main", line));
  const std::string dir = box.config() + "/ovra/sessions/web1/main";
  struct stat st;
  ASSERT_EQ(::stat((dir + "/line").c_str(), &st), 0);
  // The line file is readable only by its owner (0600) and its folder only by its owner (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Replaced, not appended.
  ASSERT_FALSE(saveCurrentLine("web1", "main", line));
  // A load returns the line and removes it, so the second load finds nothing.
  EXPECT_EQ(loadCurrentLine("web1", "main"), line);
  EXPECT_EQ(loadCurrentLine("web1", "main"), std::nullopt);

  ASSERT_FALSE(saveCurrentLine("web1", "main", ""));
  // A saved empty line loads as an empty string, which is not the same as nullopt.
  EXPECT_EQ(loadCurrentLine("web1", "main"), std::string());

  ASSERT_FALSE(saveCurrentLine("web1", "gone", "x"));
  clearCurrentLine("web1", "gone");
  EXPECT_EQ(loadCurrentLine("web1", "gone"), std::nullopt);

  // Names that cannot name a folder leave nothing behind, not even above the ovra's folder.
  for (const char* bad : {"..", "../evil", "a\\b"}) {
    // Saving under such a name reports no error, yet writes nothing; loading finds nothing.
    EXPECT_FALSE(saveCurrentLine("web1", bad, "x"));
    EXPECT_EQ(loadCurrentLine("web1", bad), std::nullopt);
  }
  // These are the places where a joined "..", "../evil" or an empty session name would have put
  // the file.
  EXPECT_FALSE(std::filesystem::exists(box.config() + "/ovra/sessions/line"));
  EXPECT_FALSE(std::filesystem::exists(box.config() + "/ovra/sessions/evil"));
  EXPECT_FALSE(std::filesystem::exists(box.config() + "/ovra/sessions/web1/line"));
}

TEST(Messages, InitAndResizeAreExact) {
  // Detach is always present; session appears only when non-empty; attach and root appear only
  // when true.
  EXPECT_EQ(initMessage("xterm-256color", 120, 30, "", false, false),
            R"({"term":"xterm-256color","cols":120,"rows":30,"detach":true})");
  EXPECT_EQ(initMessage("screen", 80, 24, "main", true, true),
            R"({"term":"screen","cols":80,"rows":24,"session":"main","attach":true,"detach":true,"root":true})");
  EXPECT_EQ(resizeMessage(100, 40), R"({"type":"resize","cols":100,"rows":40})");
  // An unset TERM and an empty TERM both fall back to xterm-256color.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv t("TERM", value);
    EXPECT_EQ(termName(), "xterm-256color");
  }
  ScopedEnv t("TERM", "vt100");
  EXPECT_EQ(termName(), "vt100");
}

TEST(Messages, ControlDecoding) {
  struct Case {
    const char* text;
    const char* type;
    std::uint32_t code;
    std::int64_t signedCode;
  };
  // exitCode is filled only for a whole number in the uint32 range, while exitCodeSigned keeps any
  // integer. So -1 gives 0 and -1, and 4294967296 (2^32) gives 0 and 4294967296. A string or a
  // fraction gives 0 for both. A non-string type or a non-object gives an empty type.
  const Case cases[] = {
      {R"({"type":"exit","code":137})", "exit", 137, 137},
      {R"({"type":"exit"})", "exit", 0, 0},
      {R"({"type":"exit","code":-1})", "exit", 0, -1},
      {R"({"type":"exit","code":4294967296})", "exit", 0, 4294967296},
      {R"({"type":"exit","code":"3"})", "exit", 0, 0},
      {R"({"type":"exit","code":3.5})", "exit", 0, 0},
      {R"({"type":"signal","name":"KILL"})", "signal", 0, 0},
      {R"({"type":5})", "", 0, 0},
      {R"(["exit"])", "", 0, 0},
      {"not json", "", 0, 0},
  };
  for (const auto& c : cases) {
    const Control got = parseControl(c.text);
    EXPECT_EQ(got.type, c.type) << c.text;
    EXPECT_EQ(got.exitCode, c.code) << c.text;
    EXPECT_EQ(got.exitCodeSigned, c.signedCode) << c.text;
  }
  EXPECT_EQ(parseControl(R"({"type":"signal","name":"TERM"})").signal, "TERM");
  EXPECT_EQ(parseControl(R"({"type":"session","session":"s1"})").session, "s1");
  // A session that is not text decodes as no session at all.
  EXPECT_EQ(parseControl(R"({"type":"session","session":7})").session, std::nullopt);
  EXPECT_EQ(parseControl(R"({"type":"open_url","url":"https://x"})").url, "https://x");
}

TEST(Messages, OnlyWebAddressesAreOpened) {
  for (const char* yes : {"http://x", "https://example.com/a?b", "HTTPS://X", "hTtP://x"}) EXPECT_TRUE(isWebURL(yes)) << yes;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "-https://x", "https:x", "", "smb://h/s"}) {
    EXPECT_FALSE(isWebURL(no)) << no;
  }
}

TEST(Messages, QuotedBody) {
  EXPECT_EQ(quotedBody("plain"), "plain");
  // Quote marks, backslashes and newlines become backslash escapes, and other control bytes become
  // \x followed by two hex digits.
  EXPECT_EQ(quotedBody("a \"q\" \\ b\n\x01"), "a \\\"q\\\" \\\\ b\\n\\x01");
}

// A status answer that lets the command go on to open the channel.
ScriptedPeer::Options runningAnswer() {
  ScriptedPeer::Options o;
  o.httpAnswers = {{200, R"({"id":"vm1","status":"running"})"}};
  return o;
}

// The command as the entry point runs it, for a child; `setup` runs in the child first.
std::function<int()> shellMain(const Sandbox& box, ShellConfig cfg, std::function<void()> setup = {}) {
  // Wraps the command the way the entry point does, so a returned error reaches standard error
  // with an "Error: " prefix.
  return asMain(
      box,
      [cfg, setup]() mutable {
        if (setup) setup();
        return shellVM(&cfg);
      },
      "Error: ");
}

// The status request answered, the channel accepted and its init message read.
::testing::AssertionResult sessionOpened(ScriptedPeer& peer) {
  if (!peer.answerHttp()) return ::testing::AssertionFailure() << "no status request";
  if (!peer.waitAccepted()) return ::testing::AssertionFailure() << "no channel";
  if (!peer.read()) return ::testing::AssertionFailure() << "no init message";
  return ::testing::AssertionSuccess();
}

// The whole command in a child on a real pseudo-terminal, against a scripted service.
class ShellRun : public ::testing::Test {
 protected:
  // peer_ is declared before box_, so it is built first and its URL exists when the sandbox is
  // made.
  ShellRun() : peer_(runningAnswer()), box_(ovra::testing::apiURLOf(peer_)) {}

  std::unique_ptr<Child> start(ShellConfig cfg, const char* term = "") {
    // TERM is set inside the child before the command reads it; the empty default makes termName
    // fall back to xterm-256color.
    auto child = std::make_unique<Child>(shellMain(box_, cfg, [term] { ::setenv("TERM", term, 1); }), true);
    EXPECT_TRUE(peer_.answerHttp());
    EXPECT_TRUE(peer_.waitAccepted());
    return child;
  }

  std::string nextBinary() {
    auto m = peer_.read();
    EXPECT_TRUE(m.has_value());
    if (!m) return "<none>";
    EXPECT_EQ(m->kind, MessageKind::Binary);
    return m->data;
  }

  std::string statePath(const std::string& session) {
    return box_.config() + "/ovra/sessions/vm1/" + session + "/line";
  }

  ScriptedPeer peer_;
  Sandbox box_;
};

TEST_F(ShellRun, ServiceNamedSessionDetachSavesTheLineAndClosesWithUserDetach) {
  auto child = start(ShellConfig{"vm1", "", false, false});
  // Exactly one status request comes before the channel opens, and the channel carries the
  // sandbox's bearer token.
  EXPECT_EQ(peer_.httpRequests(), std::vector<std::string>{"GET /api/v1/vms/vm1"});
  EXPECT_EQ(peer_.target(), "/api/v1/vms/vm1/shell");
  EXPECT_EQ(peer_.headers()["authorization"], "Bearer tok-1");
  auto init = peer_.read();
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->kind, MessageKind::Text);
  EXPECT_EQ(init->data, R"({"term":"xterm-256color","cols":120,"rows":30,"detach":true})");

  ASSERT_FALSE(peer_.send(MessageKind::Text, R"({"type":"session","session":"s-1"})"));
  ASSERT_FALSE(peer_.send(MessageKind::Text, R"({"type":"session","session":""})"));  // keeps s-1
  ASSERT_FALSE(peer_.send(MessageKind::Binary, "welcome\r\nuser$ partial"));
  // Waiting for the output makes sure the session is running in raw mode before any key is typed.
  child->waitOutput("partial");
  // Raw mode: control keys are bytes for the ovra.
  child->type("a\x03\r");
  EXPECT_EQ(nextBinary(), "a\x03\r");
  // Letters before the detach key in the same chunk are not sent.
  child->type("ls\x1e");
  // "ls" and the Ctrl+^ detach key arrive in one chunk, so nothing at all is sent and the client
  // closes with 1000 "user detach".
  EXPECT_FALSE(peer_.read().has_value());
  ASSERT_TRUE(peer_.clientClose().has_value());
  EXPECT_EQ(peer_.clientClose()->code, 1000);
  EXPECT_EQ(peer_.clientClose()->reason, "user detach");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_THAT(child->output(),
              HasSubstr("user$ partial\r\n[Session detached. Reconnect with: ovra shell --attach -s s-1]\r\n"));
  std::ifstream saved(statePath("s-1"));
  std::string line((std::istreambuf_iterator<char>(saved)), {});
  // The saved line is the unfinished output "user$ partial", without the earlier "welcome" line.
  EXPECT_EQ(line, "user$ partial");
}

TEST_F(ShellRun, AttachShowsTheSavedLineFirstAndOnlyOnce) {
  {
    ScopedEnv x("XDG_CONFIG_HOME", box_.config().c_str());
    ASSERT_FALSE(saveCurrentLine("vm1", "main", "saved$ "));
  }
  // Attach, as root, under a custom TERM; all three show up in the init message.
  auto child = start(ShellConfig{"vm1", "main", true, true}, "screen");
  auto init = peer_.read();
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->data, R"({"term":"screen","cols":120,"rows":30,"session":"main","attach":true,"detach":true,"root":true})");
  ASSERT_FALSE(peer_.send(MessageKind::Binary, "FIRST-OUTPUT"));
  const std::string out = child->waitOutput("FIRST-OUTPUT");
  // The saved line is printed before any service output, and the file is then gone, so a later
  // attach does not show it again.
  EXPECT_LT(out.find("saved$ "), out.find("FIRST-OUTPUT"));
  EXPECT_FALSE(std::filesystem::exists(statePath("main")));
  ASSERT_FALSE(peer_.send(MessageKind::Text, R"({"type":"exit","code":0})"));
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(ShellRun, KillKeyWinsWhenItComesFirstAndRemovesTheLine) {
  {
    ScopedEnv x("XDG_CONFIG_HOME", box_.config().c_str());
    ASSERT_FALSE(saveCurrentLine("vm1", "k", "old"));
  }
  auto child = start(ShellConfig{"vm1", "k", false, false});
  ASSERT_TRUE(peer_.read().has_value());
  ASSERT_FALSE(peer_.send(MessageKind::Binary, "ready"));
  child->waitOutput("ready");
  // Ctrl+] comes before Ctrl+^ in the same chunk, so kill wins, the "x" is not sent and the old
  // saved line is deleted.
  child->type("x\x1d\x1e");
  EXPECT_FALSE(peer_.read().has_value());
  ASSERT_TRUE(peer_.clientClose().has_value());
  EXPECT_EQ(peer_.clientClose()->code, 1000);
  EXPECT_EQ(peer_.clientClose()->reason, "user kill");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_THAT(child->output(), HasSubstr("\r\n[Session terminated by Ctrl+]]\r\n"));
  EXPECT_FALSE(std::filesystem::exists(statePath("k")));
}

TEST(ShellEndings, ByTheServiceShowTheirLinesAndExitZero) {
  struct Case {
    std::string control;  // empty: the service closes with 1011 instead
    std::string out;      // expected at the end of standard output
    std::string err;
  };
  // An exit with code 0 prints nothing more; any other code, or a signal, adds a bracketed line. A
  // 1011 close from the service prints its reason escaped on standard error, yet still exits 0.
  const Case cases[] = {
      {R"({"type":"exit","code":0})", "tail", ""},
      {R"({"type":"exit","code":137})", "tail\r\n[Process exited with code 137]\r\n", ""},
      {R"({"type":"signal","name":"KILL"})", "tail\r\n[Process killed by signal KILL]\r\n", ""},
      {"", "tail", "Error: ovra \\\"vm1\\\" stopped\\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    ScriptedPeer peer(runningAnswer());
    Sandbox box(ovra::testing::apiURLOf(peer));
    {
      ScopedEnv x("XDG_CONFIG_HOME", box.config().c_str());
      ASSERT_FALSE(saveCurrentLine("vm1", "s", "old"));
    }
    Child child(shellMain(box, ShellConfig{"vm1", "s", false, false}), true);
    ASSERT_TRUE(sessionOpened(peer));
    ASSERT_FALSE(peer.send(MessageKind::Binary, "tail"));
    child.waitOutput("tail");
    // Empty control text selects the service-close case.
    if (c.control.empty()) ASSERT_FALSE(peer.close(1011, "ovra \"vm1\" stopped\n"));
    else ASSERT_FALSE(peer.send(MessageKind::Text, c.control));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.output().ends_with(c.out)) << child.output();
    EXPECT_EQ(child.errors(), c.err);
    // Only an exit or signal message ends the saved line.
    EXPECT_EQ(std::filesystem::exists(box.config() + "/ovra/sessions/vm1/s/line"), c.control.empty());
  }
}

// A connection that breaks under the session (no close frame) is a failure, not an end.
TEST(ShellEndings, ALostConnectionIsAnError) {
  ScriptedPeer peer(runningAnswer());
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child(shellMain(box, ShellConfig{"vm1", "s", false, false}), true);
  ASSERT_TRUE(sessionOpened(peer));
  ASSERT_FALSE(peer.send(MessageKind::Binary, "half a li"));
  child.waitOutput("half a li");
  // The connection is cut without a close frame, which gives exit status 1 and a "connection lost"
  // error.
  peer.drop();
  EXPECT_EQ(child.wait(), 1);
  EXPECT_TRUE(child.errors().starts_with("Error: connection lost: ")) << child.errors();
  // The terminal is back in its normal mode.
  termios t{};
  // ICANON set on the pseudo-terminal shows the raw mode was undone even on the error path.
  ASSERT_EQ(::tcgetattr(child.master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST_F(ShellRun, WindowSizeChangesAreSent) {
  auto child = start(ShellConfig{"vm1", "", false, false});
  ASSERT_TRUE(peer_.read().has_value());
  // Output on the screen means the session is running and listening for size changes.
  ASSERT_FALSE(peer_.send(MessageKind::Binary, "ready"));
  child->waitOutput("ready");
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 40;
  // Setting the size on the master side is the way a terminal signals a window change to the
  // child.
  ASSERT_EQ(::ioctl(child->master(), TIOCSWINSZ, &ws), 0);
  auto m = peer_.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, MessageKind::Text);
  EXPECT_EQ(m->data, R"({"type":"resize","cols":100,"rows":40})");
  ASSERT_FALSE(peer_.send(MessageKind::Text, R"({"type":"exit","code":0})"));
  EXPECT_EQ(child->wait(), 0);
  // The terminal is back in its normal mode.
  termios t{};
  ASSERT_EQ(::tcgetattr(child->master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
}

// The terminal goes away under the session: killed by the hang-up, or, when the hang-up signal is
// ignored, through the failed read of standard input, which ends the session with status 0.
TEST(ShellHangUp, EndsTheSessionQuietly) {
  // In both modes nothing is written to standard error and no close frame is sent.
  for (bool ignoreHangUp : {false, true}) {
    SCOPED_TRACE(ignoreHangUp);
    ScriptedPeer peer(runningAnswer());
    Sandbox box(ovra::testing::apiURLOf(peer));
    Child child(shellMain(box, ShellConfig{"vm1", "s", false, false},
                          [ignoreHangUp] {
                            if (ignoreHangUp) ::signal(SIGHUP, SIG_IGN);
                          }),
                true);
    ASSERT_TRUE(sessionOpened(peer));
    ASSERT_FALSE(peer.send(MessageKind::Binary, "ready"));
    child.waitOutput("ready");
    child.hangUp();
    // Without the ignore, the child dies of SIGHUP, which the Child helper reports as 1000 +
    // SIGHUP.
    EXPECT_EQ(child.wait(), ignoreHangUp ? 0 : 1000 + SIGHUP);
    EXPECT_EQ(child.errors(), "");
    // No close frame: the channel is simply gone.
    EXPECT_FALSE(peer.read().has_value());
    EXPECT_FALSE(peer.clientClose().has_value());
  }
}

TEST(ShellStart, RefusalsBeforeAnyChannel) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {404, R"({"error":"no such ovra"})", "Error: ovra \"vm1\" not found\n"},
      {200, R"({"status":"stopped","state":"running"})", "Error: ovra is not running (status: stopped)\n"},
      {200, R"({"status":"","state":"paused"})", "Error: ovra is not running (status: paused)\n"},
      {500, R"({"error":"boom"})", "Error: failed to check ovra: HTTP 500\n"},
      {200, "<html>", "Error: failed to parse ovra info: "},
      {200, R"({"status":5})", "Error: failed to parse ovra info: "},
      // Running, but standard input is not a terminal.
      {200, R"({"state":"running"})", "Error: stdin is not a terminal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedPeer::Options o;
    o.httpAnswers = {{c.status, c.body}};
    ScriptedPeer peer(o);
    Sandbox box(ovra::testing::apiURLOf(peer));
    // Started without a pseudo-terminal, so the one running case stops at the terminal check, and
    // no case opens a channel.
    Child child(shellMain(box, ShellConfig{"vm1", "", false, false}), false);
    ASSERT_TRUE(peer.answerHttp());
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(child.errors().starts_with(c.want)) << child.errors();
  }
}

}  // namespace
}  // namespace ovra::cli

namespace ovra::cli {
namespace {

// Only http and https addresses from the service reach the opener, as one argument each.
TEST(ShellOpenURL, WebAddressesAreOpenedOthersIgnored) {
  ScriptedPeer peer(runningAnswer());
  Sandbox box(ovra::testing::apiURLOf(peer));
  const std::string bin = box.dir() + "/bin";
  const std::string record = box.dir() + "/opened";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " << record << "\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  Child child(shellMain(box, ShellConfig{"vm1", "", false, false},
                        [&bin] { ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1); }),
              true);
  ASSERT_TRUE(sessionOpened(peer));
  // Only the two http(s) addresses should reach the opener; the space and "$(id)" must arrive as a
  // single literal argument.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "", "HTTPS://Example.com/a b?c=$(id)",
                          "ssh://h", "http://x/"}) {
    ASSERT_FALSE(peer.send(MessageKind::Text, nlohmann::json{{"type", "open_url"}, {"url", url}}.dump()));
  }
  ASSERT_FALSE(peer.send(MessageKind::Binary, "still-running"));
  child.waitOutput("still-running");
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit","code":0})"));
  EXPECT_EQ(child.wait(), 0);
  std::string opened;
  // Polls for up to 200 × 10 ms, about two seconds, because the opener may still be running after
  // the command exits.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(record);
    opened.assign((std::istreambuf_iterator<char>(in)), {});
    if (std::count(opened.begin(), opened.end(), '\n') >= 2) break;
    ::usleep(10000);
  }
  // The opener runs in the background, so the two may finish in either order.
  EXPECT_THAT(opened, HasSubstr("1|HTTPS://Example.com/a b?c=$(id)\n"));
  EXPECT_THAT(opened, HasSubstr("1|http://x/\n"));
  // Exactly two lines show that none of the refused addresses ran the opener.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2);
}

}  // namespace
}  // namespace ovra::cli
