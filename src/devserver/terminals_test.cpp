// The shell channel: exec with and without a terminal, named sessions, detach and attach, kill,
// resize and open_url, driven by a real WebSocket client against real pseudo-terminals.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/fsutil.h"
#include "devserver/terminals.h"
#include "devserver/test_client.h"

namespace ovra::devserver {
namespace {

// What a client has seen on a channel.
struct Seen {
  // Binary messages are appended in arrival order, so a needle split across two messages still
  // matches a find on this string.
  std::string output;                 // all binary messages, joined
  std::vector<ojson> control;         // text messages, parsed
  // Size of the biggest single binary message, used to check that the server splits long output
  // (at most 32768 bytes in ExecOutputComesInBoundedMessagesIntact).
  size_t largestBinary = 0;
  // Set by readUntil when a read ends without a time-out, which means a close or a failure.
  bool closed = false;

  // Messages without a "type" key fall back to "" and never match a real type.
  bool hasControl(const std::string& type) const {
    for (const auto& c : control) {
      if (c.value("type", "") == type) return true;
    }
    return false;
  }
  // Scans the whole list and keeps the last match, so a later message of the same type wins. With
  // no match it returns a null value, which then fails the tests' equality checks.
  ojson lastControl(const std::string& type) const {
    ojson found;
    for (const auto& c : control) {
      if (c.value("type", "") == type) found = c;
    }
    return found;
  }
};

// Reads until `done` holds or the channel closes or `limit` passes.
template <class Pred>
void readUntil(WsClient& ws, Seen& seen, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // The deadline is computed once for the whole wait, while each read waits at most 100 ms, so the
  // predicate is checked again at least that often.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before any read, so a condition that already holds returns at once;
  // readToEnd on a closed channel reads nothing.
  while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
    auto m = ws.read(100);
    if (!m) {
      // A time-out is not an end: WsClient keeps the read pending and picks it up on the next
      // call.
      if (ws.timedOut()) continue;
      // Here the channel has closed or failed, and the loop stops whatever the predicate says.
      seen.closed = true;
      return;
    }
    if (m->text) {
      // Parsing without exceptions turns text that is not JSON into a discarded value instead of
      // throwing.
      seen.control.push_back(ojson::parse(m->data, nullptr, false));
    } else {
      seen.largestBinary = std::max(seen.largestBinary, m->data.size());
      seen.output += m->data;
    }
  }
}

// Waits up to the default 15 s; on expiry it returns with closed still false, and the missing
// output or control messages then fail the test's checks.
void readToEnd(WsClient& ws, Seen& seen) {
  readUntil(ws, seen, [](const Seen& s) { return s.closed; });
}

// A process that has ended but is not yet reaped by its parent counts as gone.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  // If no ')' is found or the text ends too soon, the process is treated as alive.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// The needle is captured by value, so the predicate outlives the caller's argument.
auto outputHas(const std::string& needle) {
  return [needle](const Seen& s) { return s.output.find(needle) != std::string::npos; };
}

class Shells : public ::testing::Test {
 protected:
  // SHELL is set before the server is built, so its sessions start /bin/sh. Each test gets a fresh
  // data folder, a token and one ovra named "web1".
  void SetUp() override {
    // A predictable shell for the sessions: the server starts $SHELL.
    ::setenv("SHELL", "/bin/sh", 1);
    srv = std::make_unique<DevServer>(tmp.path() + "/data");
    token = srv->login();
    ASSERT_EQ(httpRequest(srv->port(), "POST", "/api/v1/vms", token, std::string("{\"name\":\"web1\"}")).status, 201);
  }
  // EXPECT rather than ASSERT: a failed upgrade is reported, and the unconnected client is still
  // returned.
  std::unique_ptr<WsClient> dial(const std::string& vm = "web1") {
    auto ws = std::make_unique<WsClient>();
    int st = ws->connect(srv->port(), "/api/v1/vms/" + vm + "/shell", token);
    EXPECT_EQ(st, 101);
    return ws;
  }
  // With no terminal the term is sent empty. Cols and rows of 0 fall back to the defaults (80x24),
  // as the decoding table shows.
  std::unique_ptr<WsClient> exec(const std::string& command, bool pty = false, unsigned cols = 0, unsigned rows = 0) {
    auto ws = dial();
    ojson init;
    init["term"] = pty ? "xterm-256color" : "";
    init["cols"] = cols;
    init["rows"] = rows;
    init["command"] = command;
    init["pty"] = pty;
    ws->sendText(init.dump());
    return ws;
  }
  // Caller keys overwrite the defaults. Detach is added only when the caller did not set it, so an
  // explicit false is kept, and attach requests also carry detach true.
  std::unique_ptr<WsClient> shell(const ojson& extra = ojson::object()) {
    auto ws = dial();
    ojson init;
    init["term"] = "xterm-256color";
    init["cols"] = 80;
    init["rows"] = 24;
    for (auto& [k, v] : extra.items()) init[k] = v;
    if (!init.contains("detach")) init["detach"] = true;
    ws->sendText(init.dump());
    return ws;
  }
  // json() does not throw, so a body that is not JSON yields a discarded value rather than an
  // exception.
  ojson sessions() {
    return httpRequest(srv->port(), "GET", "/api/v1/vms/web1/sessions", token).json();
  }
  // The canonical form of this path is what a plain exec's pwd must print.
  std::string root() { return tmp.path() + "/data/vms/web1/root"; }

  // tmp is declared before srv, so it is destroyed after it: the server stops before its data
  // folder is removed.
  TempDir tmp;
  std::unique_ptr<DevServer> srv;
  std::string token;
};

// The first message decoded on its own: which request it is, what it carries, and the refusals
// that depend only on it, in the order the channel gives them.
TEST(ShellRequestDecoding, KindsFieldsAndRefusals) {
  using K = ShellRequest::Kind;
  // With no kind, decoding must fail with detail as its message. Otherwise detail is the handoff
  // name, the command or the session name, depending on the kind.
  struct Case { const char* msg; std::optional<K> kind; std::string detail; };
  const Case cases[] = {
      {R"({})", K::Shell, ""},
      {R"({"session":"dev","detach":true,"root":true})", K::Shell, "dev"},
      {R"({"session":"dev","attach":true})", K::Attach, "dev"},
      {R"({"command":"ls","pty":true})", K::Exec, "ls"},
      {R"({"backup":true,"command":""})", K::Handoff, "backup"},  // a handoff is decided first
      {R"({"restore":true,"backup":true})", K::Handoff, "backup"},  // in the order of the keys
      {R"({"backup":1,"command":"ls"})", K::Exec, "ls"},           // only true selects a handoff
      {R"({"command":""})", std::nullopt, "command is required"},
      {R"({"command":7})", std::nullopt, "command is required"},
      {R"({"type":"resize"})", std::nullopt, "unsupported request on the shell channel"},
      {R"({"session":5})", std::nullopt, "invalid session name"},
      {R"({"session":"a/b"})", std::nullopt, "invalid session name \"a/b\""},
      {R"({"attach":true})", std::nullopt, "a session name is required to attach"},
  };
  for (const auto& c : cases) {
    // The second argument lists the keys that count as handoffs for this decoding.
    auto r = decodeShellRequest(ojson::parse(c.msg), {"backup", "restore"});
    if (!c.kind) {
      ASSERT_FALSE(r) << c.msg;
      EXPECT_EQ(r.error().message(), c.detail) << c.msg;
      continue;
    }
    ASSERT_TRUE(r) << c.msg << ": " << r.error().message();
    EXPECT_EQ(r->kind, *c.kind) << c.msg;
    // For {} the kind is Shell and the session name is empty, so "" is expected.
    const std::string& got = *c.kind == K::Handoff ? r->handoff : *c.kind == K::Exec ? r->command : r->session;
    EXPECT_EQ(got, c.detail) << c.msg;
  }
  // The flags are checked apart from the table, because the table compares only one string per
  // case.
  auto shell = decodeShellRequest(ojson::parse(R"({"session":"dev","detach":true,"root":true})"), {});
  EXPECT_TRUE(shell->detach && shell->root);
  EXPECT_TRUE(decodeShellRequest(ojson::parse(R"({"command":"ls","pty":true})"), {})->pty);

  // The terminal's name and size: kept when plain and in range, else the defaults.
  struct Size { const char* msg; std::string term; unsigned cols, rows; };
  // Each field falls back on its own. rows 10000 is kept and 10001 is not, while in the last row
  // cols given as a string falls back to 80 and rows stays 10000.
  const Size sizes[] = {
      {R"({"term":"screen-256color","cols":132,"rows":50})", "screen-256color", 132, 50},
      {R"({"term":"x; rm -rf /","cols":0,"rows":10001})", "xterm-256color", 80, 24},
      {R"({"term":"","cols":-3,"rows":2.5})", "xterm-256color", 80, 24},
      {R"({"term":7,"cols":"100","rows":10000})", "xterm-256color", 80, 10000},
  };
  for (const auto& c : sizes) {
    auto r = decodeShellRequest(ojson::parse(c.msg), {});
    ASSERT_TRUE(r) << c.msg;
    EXPECT_EQ(r->term, c.term) << c.msg;
    EXPECT_EQ(r->cols, c.cols) << c.msg;
    EXPECT_EQ(r->rows, c.rows) << c.msg;
  }
}

TEST_F(Shells, UpgradeIsRefusedWithoutTokenOrRunningOvra) {
  // web2 is created and then paused only to get the 409 refusal for an ovra that is not running.
  ASSERT_EQ(httpRequest(srv->port(), "POST", "/api/v1/vms", token, std::string("{\"name\":\"web2\"}")).status, 201);
  ASSERT_EQ(httpRequest(srv->port(), "POST", "/api/v1/vms/web2/pause", token, std::string()).status, 200);
  struct Case {
    std::string target;
    std::string token;
    int status;
  } cases[] = {
      {"/api/v1/vms/web1/shell", "", 401},
      {"/api/v1/vms/web1/shell", "wrong", 401},
      {"/api/v1/vms/web1/shell", token + "x", 401},
      {"/api/v1/vms/nosuch/shell", token, 404},
      {"/api/v1/vms/..%2Fweb1/shell", token, 400},
      {"/api/v1/vms/web2/shell", token, 409},
      {"/api/v1/vms/web1/nosuchchannel", token, 404},
  };
  // A fresh client for each case. Every refusal must carry a JSON object whose "error" is a
  // string.
  for (const auto& c : cases) {
    WsClient ws;
    std::string body;
    EXPECT_EQ(ws.connect(srv->port(), c.target, c.token, &body), c.status) << c.target;
    auto j = ojson::parse(body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string()) << c.target << ": " << body;
  }
  WsClient ws;
  std::string body;
  // The paused case is repeated to check the exact wording, which includes the current status.
  ASSERT_EQ(ws.connect(srv->port(), "/api/v1/vms/web2/shell", token, &body), 409);
  EXPECT_EQ(ojson::parse(body)["error"], "ovra web2 is not running (status: paused)");
}

TEST_F(Shells, ExecReportsOutputAndExitStatus) {
  struct Case {
    std::string command;
    bool pty;
    std::string output;  // expected output, with a terminal's line ends where pty is set
    ojson end;
  } cases[] = {
      {"echo hello; exit 3", false, "hello\n", {{"type", "exit"}, {"code", 3}}},
      {"echo out; echo err >&2", false, "out\nerr\n", {{"type", "exit"}, {"code", 0}}},
      {"pwd", false, std::filesystem::canonical(root()).string() + "\n", {{"type", "exit"}, {"code", 0}}},
      {"kill -TERM $$", false, "", {{"type", "signal"}, {"name", "SIGTERM"}}},
      {"kill -KILL $$", true, "", {{"type", "signal"}, {"name", "SIGKILL"}}},
      {"echo on-a-tty; exit 42", true, "on-a-tty\r\n", {{"type", "exit"}, {"code", 42}}},
      {"test -t 0 && echo tty || echo notty", false, "notty\n", {{"type", "exit"}, {"code", 0}}},
      {"test -t 0 && echo tty || echo notty", true, "tty\r\n", {{"type", "exit"}, {"code", 0}}},
  };
  for (const auto& c : cases) {
    // The terminal size is passed even without a pty, where it has no effect on the output.
    auto ws = exec(c.command, c.pty, 80, 24);
    Seen seen;
    readToEnd(*ws, seen);
    EXPECT_EQ(seen.output, c.output) << c.command;
    // ASSERT stops this case before control[0] is read from an empty list. Each exec ends with
    // exactly one control message (exit with a code or signal with a name), then a normal close
    // 1000.
    ASSERT_EQ(seen.control.size(), 1u) << c.command;
    EXPECT_EQ(seen.control[0], c.end) << c.command;
    EXPECT_EQ(ws->closeCode(), 1000) << c.command;
  }
}

TEST_F(Shells, ExecForwardsInputAndTakesAnEmptyMessageAsItsEnd) {
  // Input split in the middle of a line ("sec" + "ond") must reach the command as one stream; head
  // stops after two lines, so "third" never shows.
  auto ws = exec("head -n 2; echo done");
  ws->sendBinary("first\nsec");
  ws->sendBinary("ond\nthird\n");
  Seen seen;
  readToEnd(*ws, seen);
  EXPECT_EQ(seen.output, "first\nsecond\ndone\n");
  EXPECT_EQ(seen.lastControl("exit")["code"], 0);

  auto cat = exec("cat; echo eof-seen");
  std::string big(300000, 'z');
  cat->sendBinary(big);
  // An empty binary message ends the input. Without it cat keeps waiting, and readToEnd would run
  // into its 15 s limit.
  cat->sendBinary("");
  Seen catSeen;
  readToEnd(*cat, catSeen);
  EXPECT_EQ(catSeen.output, big + "eof-seen\n");
  EXPECT_EQ(catSeen.lastControl("exit")["code"], 0);
}

TEST_F(Shells, ExecOutputComesInBoundedMessagesIntact) {
  // 5 MB of a repeating pattern; every byte must arrive, in messages a client can read.
  auto ws = exec("i=0; while [ $i -lt 70000 ]; do echo 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdef; i=$((i+1)); done | head -c 5000000");
  Seen seen;
  readToEnd(*ws, seen);
  ASSERT_EQ(seen.output.size(), 5000000u);
  // Output this large must arrive split into messages no bigger than 32768 bytes.
  EXPECT_LE(seen.largestBinary, 32768u);
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdef\n";
  // A step of 4999 checks about a thousand positions. Since 4999 is not a multiple of 79, the
  // samples land at varying offsets in the line, and the byte at i must be line[i % 79].
  for (size_t i = 0; i < seen.output.size(); i += 4999) {
    ASSERT_EQ(seen.output[i], line[i % line.size()]) << "at " << i;
  }
  EXPECT_EQ(seen.lastControl("exit")["code"], 0);
}

TEST_F(Shells, TerminalSizeFollowsInitAndResize) {
  // stty size prints rows first: an init with cols 100 and rows 30 gives "30 100".
  auto ws = exec("stty size", true, 100, 30);
  Seen seen;
  readToEnd(*ws, seen);
  EXPECT_EQ(seen.output, "30 100\r\n");

  auto sh = shell();
  Seen s;
  // Waits for the session message so the resize reaches a running session.
  readUntil(*sh, s, [](const Seen& x) { return x.hasControl("session"); });
  sh->sendText(R"({"type":"resize","cols":123,"rows":45})");
  // A resize with bad values and text that is not JSON are ignored without closing the channel, so
  // the earlier valid size stays in force.
  sh->sendText(R"({"type":"resize","cols":"wide","rows":-1})");  // ignored
  sh->sendText("not json at all");                                 // ignored
  sh->sendBinary("stty size\n");
  // The typed line "stty size" is echoed too, but only the answer contains "45 123".
  readUntil(*sh, s, outputHas("45 123"));
  EXPECT_NE(s.output.find("45 123"), std::string::npos) << s.output;
  sh->sendBinary("exit 0\n");
  readToEnd(*sh, s);
  EXPECT_EQ(s.lastControl("exit")["code"], 0);
}

TEST_F(Shells, DetachedSessionKeepsRunningAndReplaysOnAttach) {
  auto ws = shell();
  Seen s;
  readUntil(*ws, s, [](const Seen& x) { return x.hasControl("session"); });
  // The first control message names the session; without a requested name the server chose "s1".
  ASSERT_EQ(s.control[0], (ojson{{"type", "session"}, {"session", "s1"}}));
  // The arithmetic keeps the echoed typed line from matching: only the shell's result contains
  // "first-23".
  ws->sendBinary("echo first-$((20+3))\n");
  readUntil(*ws, s, outputHas("first-23"));
  ASSERT_NE(s.output.find("first-23"), std::string::npos);
  // The sleep makes this output appear after the detach, so it must be kept for the replay.
  ws->sendBinary("sleep 1; echo while-$((4*10))-away\n");
  // A close with reason "user detach" leaves the session running. KillEndsTheWholeSession closes
  // with "user kill" and the session ends.
  ws->close(1000, "user detach");

  // Detached as soon as the closing handshake is done.
  auto list = sessions();
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["name"], "s1");
  EXPECT_EQ(list[0]["command"], "/bin/sh");
  EXPECT_EQ(list[0]["attached"], false);
  // created_at must be exactly 20 characters long.
  EXPECT_EQ(list[0]["created_at"].get<std::string>().size(), 20u);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  // ordered_json keeps the server's key order, so this checks the field order exactly.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "command", "created_at", "attached"}));

  // Long enough for the one-second sleep to finish and print while no client is attached.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto again = shell({{"session", "s1"}, {"attach", true}});
  Seen a;
  readUntil(*again, a, outputHas("while-40-away"));
  EXPECT_NE(a.output.find("while-40-away"), std::string::npos) << a.output;
  // The replay holds only output produced while detached, not what the first client already saw.
  EXPECT_EQ(a.output.find("first-23"), std::string::npos) << "only output from while detached is replayed";
  EXPECT_EQ(sessions()[0]["attached"], true);
  again->sendBinary("exit 7\n");
  readToEnd(*again, a);
  EXPECT_EQ(a.lastControl("exit"), (ojson{{"type", "exit"}, {"code", 7}}));
  // Once the shell exits, its session is removed from the list.
  EXPECT_EQ(sessions(), ojson::array());
}

TEST_F(Shells, NamedSessionsAttachRulesAndRoot) {
  // With root set, the shell starts in "/" rather than in the ovra's folder.
  auto ws = shell({{"session", "work"}, {"root", true}});
  Seen s;
  readUntil(*ws, s, [](const Seen& x) { return x.hasControl("session"); });
  EXPECT_EQ(s.lastControl("session")["session"], "work");
  ws->sendBinary("echo cwd=$(pwd)\n");
  // Requiring "\r\n" right after "cwd=/" keeps the echoed typed line "cwd=$(pwd)" from matching.
  readUntil(*ws, s, outputHas("cwd=/\r\n"));
  EXPECT_NE(s.output.find("cwd=/\r\n"), std::string::npos) << s.output;

  struct Refused {
    ojson init;
    std::string reason;
  } refused[] = {
      {{{"session", "work"}}, "session \"work\" already exists (attach to it with --attach)"},
      {{{"session", "nope"}, {"attach", true}}, "session \"nope\" not found"},
      {{{"attach", true}}, "a session name is required to attach"},
      {{{"session", "../x"}}, "invalid session name \"../x\""},
  };
  // Each refusal closes with 1011 and the decoder's or the session table's reason. Reusing a name
  // without attach is refused because "work" is still running.
  for (const auto& r : refused) {
    auto other = shell(r.init);
    Seen o;
    readToEnd(*other, o);
    EXPECT_EQ(other->closeCode(), 1011) << r.init;
    EXPECT_EQ(other->closeReason(), r.reason) << r.init;
  }
  // Attaching from elsewhere takes the session over.
  auto second = shell({{"session", "work"}, {"attach", true}});
  Seen t;
  // The first connection is read until the server closes it.
  readUntil(*ws, s, [](const Seen& x) { return x.closed; });
  EXPECT_EQ(ws->closeReason(), "session attached elsewhere");
  second->sendBinary("echo taken-$((1+1))\n");
  readUntil(*second, t, outputHas("taken-2"));
  EXPECT_NE(t.output.find("taken-2"), std::string::npos);
}

TEST_F(Shells, KillEndsTheWholeSession) {
  struct Way {
    const char* name;
    bool byRest;
  } ways[] = {{"by-close", false}, {"by-rest", true}};
  for (const auto& way : ways) {
    // Only a session name is given, so shell() adds detach true; how the session ends depends on
    // the close reason or the REST call.
    auto ws = shell({{"session", way.name}});
    Seen s;
    readUntil(*ws, s, [](const Seen& x) { return x.hasControl("session"); });
    // A background job in a process group of its own, as job control makes it.
    ws->sendBinary("set -m; sleep 1000 & echo bg=$!\n");
    // The terminal echoes the typed line first; the job's pid follows "bg=" in the output proper.
    static const std::regex bgPid("bg=([0-9]+)\r\n");
    std::smatch m;
    readUntil(*ws, s, [&](const Seen& x) { return std::regex_search(x.output, bgPid); });
    ASSERT_TRUE(std::regex_search(s.output, m, bgPid)) << s.output;
    // The regex allows only digits, so stol cannot fail here.
    pid_t bg = static_cast<pid_t>(std::stol(m[1].str()));
    ASSERT_TRUE(alive(bg));
    if (way.byRest) {
      auto r = httpRequest(srv->port(), "DELETE", std::string("/api/v1/vms/web1/sessions/") + way.name, token);
      // Deleting over REST answers 204; the attached client then gets a SIGKILL signal message and
      // a close.
      EXPECT_EQ(r.status, 204);
      readToEnd(*ws, s);
      EXPECT_EQ(s.lastControl("signal"), (ojson{{"type", "signal"}, {"name", "SIGKILL"}}));
    } else {
      ws->close(1000, "user kill");
    }
    // Polls up to 100 x 50 ms = 5 s until the job is gone (a zombie counts as gone) and the
    // session list is empty.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = !alive(bg) && sessions().empty();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << way.name;
  }
  // Both sessions are gone by now, so a second delete of "by-rest" answers 404.
  auto r = httpRequest(srv->port(), "DELETE", "/api/v1/vms/web1/sessions/by-rest", token);
  EXPECT_EQ(r.status, 404);
}

TEST_F(Shells, OpenUrlHelperReachesTheAttachedClient) {
  auto ws = shell();
  Seen s;
  readUntil(*ws, s, [](const Seen& x) { return x.hasControl("session"); });
  // The single quotes keep & from being read by the shell. helper-rc-$? shows the helper's exit
  // status, so the wait ends only after it has run.
  ws->sendBinary("ovra-open 'https://example.test/login?x=1&y=2'; echo helper-rc-$?\n");
  readUntil(*ws, s, outputHas("helper-rc-0"));
  ASSERT_TRUE(s.hasControl("open_url")) << s.output;
  EXPECT_EQ(s.lastControl("open_url"), (ojson{{"type", "open_url"}, {"url", "https://example.test/login?x=1&y=2"}}));
  // The helper's request is taken out of the output stream instead of being shown.
  EXPECT_EQ(s.output.find("7770"), std::string::npos) << "the request does not reach the screen";
  // Output that merely contains such a sequence without the session's key opens nothing.
  ws->sendBinary("printf '\\033]7770;guess;https://evil.test/\\007'; echo printed-$((2+2))\n");
  readUntil(*ws, s, outputHas("printed-4"));
  size_t opens = 0;
  // Only the helper's request may produce an open_url; the printf's sequence must not add a second
  // one.
  for (const auto& c : s.control) opens += c.value("type", "") == "open_url";
  EXPECT_EQ(opens, 1u);

  // The helper works for a command without a terminal too.
  auto e = exec("ovra-open http://127.0.0.1:9/x");
  Seen es;
  readToEnd(*e, es);
  EXPECT_EQ(es.lastControl("open_url")["url"], "http://127.0.0.1:9/x");
  EXPECT_EQ(es.output, "");
}

TEST_F(Shells, PauseStopsAndDeleteEndsProcesses) {
  auto ws = shell();
  Seen s;
  readUntil(*ws, s, [](const Seen& x) { return x.hasControl("session"); });
  // After a pause the typed line must produce nothing until the ovra is resumed.
  ASSERT_EQ(httpRequest(srv->port(), "POST", "/api/v1/vms/web1/pause", token, std::string()).status, 200);
  ws->sendBinary("echo after-$((5+5))\n");
  // The short 1000 ms limit bounds the wait; readUntil returns at the deadline without marking the
  // channel closed.
  readUntil(*ws, s, outputHas("after-10"), std::chrono::milliseconds(1000));
  EXPECT_EQ(s.output.find("after-10"), std::string::npos) << "a paused ovra runs nothing";
  ASSERT_EQ(httpRequest(srv->port(), "POST", "/api/v1/vms/web1/resume", token, std::string()).status, 200);
  readUntil(*ws, s, outputHas("after-10"));
  EXPECT_NE(s.output.find("after-10"), std::string::npos);

  // Deleting the ovra ends its processes (the client sees SIGKILL) and removes its folder.
  ASSERT_EQ(httpRequest(srv->port(), "DELETE", "/api/v1/vms/web1", token).status, 204);
  readToEnd(*ws, s);
  EXPECT_EQ(s.lastControl("signal")["name"], "SIGKILL");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/data/vms/web1"));
}

TEST_F(Shells, MalformedFirstMessagesCloseWithAReason) {
  struct Case {
    bool text;
    std::string msg;
    std::string reason;
  } cases[] = {
      {true, "not json", "the first message must be a JSON object"},
      {true, "[1,2]", "the first message must be a JSON object"},
      {false, "{\"term\":\"x\"}", "the first message must be a JSON object"},
      {true, "{\"command\": 5}", "command is required"},
      {true, "{\"command\": \"\"}", "command is required"},
      {true, "{\"type\": \"backup\"}", "unsupported request on the shell channel"},
      {true, "{\"session\": 7}", "invalid session name"},
  };
  for (const auto& c : cases) {
    auto ws = dial();
    if (c.text) {
      ws->sendText(c.msg);
    } else {
      ws->sendBinary(c.msg);
    }
    Seen s;
    readToEnd(*ws, s);
    // Every malformed first message ends in a 1011 close carrying the reason, and none of them
    // leaves a session behind.
    EXPECT_EQ(ws->closeCode(), 1011) << c.msg;
    EXPECT_EQ(ws->closeReason(), c.reason) << c.msg;
  }
  EXPECT_EQ(sessions(), ojson::array());
}

}  // namespace
}  // namespace ovra::devserver
