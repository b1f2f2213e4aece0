// backup and restore against a scripted service: exact messages, close codes and summaries.
#include "cli/backup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "cli/channel_command_test.h"

namespace ovra::cli {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command in a child process; its error text goes to standard error.
template <class F>
Child runChild(const Sandbox& box, F body) {
  // The umask is fixed in the child so that the permission checks below do not depend on the
  // environment.
  return Child(asMain(box,
                      [body] {
                        ::umask(022);
                        return body();
                      }),
               false);
}

// Always vm1, which is why every expected channel path is /api/v1/vms/vm1/shell.
Error backupTo(const std::string& output, const std::string& snapshot = "") {
  BackupConfig cfg;
  cfg.VM = "vm1";
  cfg.Output = output;
  cfg.Snapshot = snapshot;
  return backupVM(&cfg);
}

Error restoreFrom(const std::string& input) {
  RestoreConfig cfg;
  cfg.VM = "vm1";
  cfg.Input = input;
  return restoreVM(&cfg);
}

TEST(BackupMessages, InitMessagesAndKeyOrder) {
  EXPECT_EQ(backupInitMessage(""), R"({"backup":true})");
  EXPECT_EQ(backupInitMessage("nightly-1"), R"({"backup":true,"backup_snapshot":"nightly-1"})");
  EXPECT_EQ(backupInitMessage("a<b>&\"c"), R"({"backup":true,"backup_snapshot":"a\u003cb\u003e\u0026\"c"})");
  EXPECT_EQ(restoreInitMessage(), R"({"restore":true})");
}

TEST(Backup, WritesEveryBinaryMessageInOrderToANewOwnerOnlyFile) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  const std::string out = box.dir() + "/vm.bak";
  Child child = runChild(box, [&] { return backupTo(out, "snap-1"); });
  // The first message must be the init text carrying the requested snapshot.
  ASSERT_NO_FATAL_FAILURE(expectChannel(peer, "/api/v1/vms/vm1/shell", R"({"backup":true,"backup_snapshot":"snap-1"})"));
  // a is exactly 32768 bytes, the largest piece accepted; b holds a zero byte and the gzip magic
  // to show that bytes pass through untouched.
  const std::string a(32768, 'a'), b = std::string("\0\x1f\x8b", 3), c(1000, 'c');
  ASSERT_FALSE(peer.send(MessageKind::Binary, a));
  // Text without an error text means nothing.
  for (const char* t : {R"({"error":""})", "not json", R"({"error":5})", R"({"progress":1})"}) {
    // None of these carries a non-empty string "error", so backupErrorText ignores them all and
    // the backup goes on.
    ASSERT_FALSE(peer.send(MessageKind::Text, t));
  }
  ASSERT_FALSE(peer.send(MessageKind::Binary, b));
  ASSERT_FALSE(peer.send(MessageKind::Binary, c));
  ASSERT_FALSE(peer.close(1000, ""));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.output(), "");
  // 33771 = 32768 + 3 + 1000; the summary goes to standard error with the rate to two decimals.
  EXPECT_THAT(child.errors(), MatchesRegex("Backup complete: 33771 bytes \\([0-9]+\\.[0-9][0-9] MB/s\\)\n"));
  EXPECT_EQ(slurp(out), a + b + c);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // A newly created file is owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Backup, StandardOutputGetsTheBytesAndNoSummary) {
  // Both an empty output and "-" mean standard output.
  for (const char* output : {"", "-"}) {
    SCOPED_TRACE(output);
    ScriptedPeer peer;
    Sandbox box(ovra::testing::apiURLOf(peer));
    Child child = runChild(box, [&] { return backupTo(output); });
    ASSERT_TRUE(peer.waitAccepted());
    auto init = peer.read();
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->data, R"({"backup":true})");
    ASSERT_FALSE(peer.send(MessageKind::Binary, "first "));
    ASSERT_FALSE(peer.send(MessageKind::Binary, "second"));
    ASSERT_FALSE(peer.close(1000, "bye"));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output(), "first second");
    // In this mode only the data reaches standard output, and no summary is printed anywhere.
    EXPECT_EQ(child.errors(), "");
  }
}

TEST(Backup, AnExistingFileKeepsItsPermissionsAndIsRewritten) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  const std::string out = box.dir() + "/old.bak";
  // The old file is longer than the new data, so it must be truncated, and its mode kept rather
  // than reset to 0600.
  std::ofstream(out) << "an older and much longer backup";
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  Child child = runChild(box, [&] { return backupTo(out); });
  ASSERT_TRUE(peer.waitAccepted());
  ASSERT_TRUE(peer.read().has_value());
  ASSERT_FALSE(peer.send(MessageKind::Binary, "new"));
  ASSERT_FALSE(peer.close(1000, ""));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(slurp(out), "new");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Backup, FailuresLeaveThePartialFileAndEndTheChannel) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> end;
    std::string err;
    int clientClose;  // what the service hears at the end; 0: nothing (it went first)
  };
  // A service error makes the client close normally with reason "done". A close from the service
  // leaves the client nothing to send. A 32769-byte piece, one over the limit, makes the client
  // close with 1009.
  const Case cases[] = {
      {"error message", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Text, R"({"error":"disk full"})")); },
       "backup failed: disk full\n", 1000},
      {"abnormal close", [](ScriptedPeer& p) { ASSERT_FALSE(p.close(1011, "boom")); },
       "read data: channel closed by peer: status 1011, reason \"boom\"\n", 0},
      {"message too big", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Binary, std::string(32769, 'x'))); },
       "read data: read: message too big\n", 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    Sandbox box(ovra::testing::apiURLOf(peer));
    const std::string out = box.dir() + "/part.bak";
    Child child = runChild(box, [&] { return backupTo(out); });
    ASSERT_TRUE(peer.waitAccepted());
    ASSERT_TRUE(peer.read().has_value());
    ASSERT_FALSE(peer.send(MessageKind::Binary, "partial"));
    c.end(peer);
    if (c.clientClose) {
      // After its close, the client sends no further message.
      EXPECT_FALSE(peer.read().has_value());
      ASSERT_TRUE(peer.clientClose().has_value());
      EXPECT_EQ(peer.clientClose()->code, c.clientClose);
      if (c.clientClose == 1000) {
        EXPECT_EQ(peer.clientClose()->reason, "done");
      }
    }
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.errors(), c.err);
    // Bytes received before the failure stay in the file.
    EXPECT_EQ(slurp(out), "partial");
  }
}

TEST(Backup, OutputFileIsCreatedBeforeTheServiceIsContacted) {
  // Port 1 on loopback refuses the connection, so only the file step can succeed.
  Sandbox box("http://127.0.0.1:1");
  const std::string out = box.dir() + "/made.bak";
  Child child = runChild(box, [&] { return backupTo(out); });
  EXPECT_EQ(child.wait(), 1);
  EXPECT_THAT(child.errors(), MatchesRegex("connect to VM: dial (tcp )?127\\.0\\.0\\.1:1: .*\n"));
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The output file exists and is empty even though the connection failed.
  EXPECT_EQ(st.st_size, 0);
  // A missing directory fails at the create step, and the error mentions no connection.
  Child nodir = runChild(box, [&] { return backupTo(box.dir() + "/no/such/dir.bak"); });
  EXPECT_EQ(nodir.wait(), 1);
  EXPECT_EQ(nodir.errors(), "create output file: open " + box.dir() + "/no/such/dir.bak: no such file or directory\n");
}

// Reads the client's data messages until `size` bytes came; checks the piece limit.
std::string readData(ScriptedPeer& peer, size_t size) {
  std::string got;
  while (got.size() < size) {
    auto m = peer.read();
    // A missing message ends the loop, so a short transfer returns only what arrived and the
    // caller's comparison fails.
    if (!m) break;
    EXPECT_EQ(m->kind, MessageKind::Binary);
    EXPECT_LE(m->data.size(), 32768u);
    EXPECT_FALSE(m->data.empty());
    got += m->data;
  }
  return got;
}

TEST(Restore, SendsTheInputInPiecesThenTheCloseAndTakesTheFirstAnswer) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> answer;  // runs before the peer reads the client's close
    int status;
    std::string err;
  };
  // Only an error verdict in a text answer, or a close other than normal, fails. An answer that is
  // not JSON or does not decode, a binary answer and a normal close all count as success.
  const Case cases[] = {
      {"success", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Text, R"({"success":true})")); }, 0, ""},
      {"failure", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Text, R"({"success":false,"error":"bad stream"})")); },
       1, "restore failed: bad stream\n"},
      {"no verdict", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Text, R"({"Error":"x"})")); }, 1,
       "restore failed: x\n"},
      {"not JSON", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Text, "ok")); }, 0, ""},
      {"does not decode", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Text, R"({"success":"no"})")); }, 0, ""},
      {"binary", [](ScriptedPeer& p) { ASSERT_FALSE(p.send(MessageKind::Binary, "?")); }, 0, ""},
      {"normal close", [](ScriptedPeer&) {}, 0, ""},
      {"other close", [](ScriptedPeer& p) { ASSERT_FALSE(p.close(1011, "no")); }, 1,
       "read response: channel closed by peer: status 1011, reason \"no\"\n"},
  };
  // 70003 bytes needs at least three pieces of at most 32768 each.
  const std::string data = std::string(70000, 'd') + "end";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    Sandbox box(ovra::testing::apiURLOf(peer));
    const std::string in = box.dir() + "/in.bak";
    std::ofstream(in, std::ios::binary) << data;
    Child child = runChild(box, [&] { return restoreFrom(in); });
    ASSERT_TRUE(peer.waitAccepted());
    EXPECT_EQ(peer.target(), "/api/v1/vms/vm1/shell");
    auto init = peer.read();
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->kind, MessageKind::Text);
    EXPECT_EQ(init->data, R"({"restore":true})");
    EXPECT_EQ(readData(peer, data.size()), data);
    c.answer(peer);
    // When the service closes abnormally it does not read the client's close, so the client side
    // is not checked in that case.
    if (std::string(c.what) != "other close") {
      EXPECT_FALSE(peer.read().has_value());
      ASSERT_TRUE(peer.clientClose().has_value());
      // Every other outcome ends with the client's normal closure, reason "done".
      EXPECT_EQ(peer.clientClose()->code, 1000);
      EXPECT_EQ(peer.clientClose()->reason, "done");
    }
    EXPECT_EQ(child.wait(), c.status);
    if (c.status == 0) {
      // 70003 is the input size; the summary appears only on success.
      EXPECT_THAT(child.errors(), MatchesRegex("Restore complete: 70003 bytes \\([0-9]+\\.[0-9][0-9] MB/s\\)\n"));
    } else {
      EXPECT_EQ(child.errors(), c.err);
    }
  }
}

TEST(Restore, EmptyStandardInputSendsOnlyTheClose) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child = runChild(box, [&] { return restoreFrom("-"); });
  // Closing the child's input at once makes the first read empty.
  child.closeInput();
  ASSERT_TRUE(peer.waitAccepted());
  ASSERT_TRUE(peer.read().has_value());
  // The close comes right after the init message, with no empty data message in between.
  EXPECT_FALSE(peer.read().has_value());
  ASSERT_TRUE(peer.clientClose().has_value());
  EXPECT_EQ(peer.clientClose()->code, 1000);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_THAT(child.errors(), MatchesRegex("Restore complete: 0 bytes \\(.*\\)\n"));
}

// An input that fails part way must not reach the service as complete.
TEST(Restore, AnInputThatFailsIsNotEndedWithTheNormalClosure) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child(
      [&] {
        box.enter();
        // The first read finds the bytes below; the next one finds none, and the descriptor
        // does not wait for more: the read fails.
        pollfd p{0, POLLIN, 0};
        ::poll(&p, 1, 10000);
        ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
        // An empty input name reads standard input, as the "/dev/stdin" in the expected error
        // shows.
        Error e = restoreFrom("");
        if (e) std::fprintf(stderr, "%s\n", e.message().c_str());
        return e ? 1 : 0;
      },
      false);
  child.type("some input");
  ASSERT_TRUE(peer.waitAccepted());
  ASSERT_TRUE(peer.read().has_value());
  EXPECT_EQ(readData(peer, 10), "some input");
  EXPECT_FALSE(peer.read().has_value());
  // The client may send no close at all; if it does send one, its code must differ from 1000.
  if (peer.clientClose()) {
    EXPECT_NE(peer.clientClose()->code, 1000);
  }
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.errors(), "read input: read /dev/stdin: resource temporarily unavailable\n");

  ScriptedPeer peer2;
  Sandbox box2(ovra::testing::apiURLOf(peer2));
  // A directory opens but cannot be read, so the failure comes after the channel is up and the
  // init has been sent.
  Child dir = runChild(box2, [&] { return restoreFrom(box2.dir()); });
  ASSERT_TRUE(peer2.waitAccepted());
  ASSERT_TRUE(peer2.read().has_value());
  EXPECT_FALSE(peer2.read().has_value());
  if (peer2.clientClose()) {
    EXPECT_NE(peer2.clientClose()->code, 1000);
  }
  EXPECT_EQ(dir.wait(), 1);
  EXPECT_EQ(dir.errors(), "read input: read " + box2.dir() + ": is a directory\n");
}

TEST(Restore, NoAnswerInTimeIsAnError) {
  ScriptedPeer peer;
  Sandbox box(ovra::testing::apiURLOf(peer));
  Child child(
      [&] {
        box.enter();
        // Set inside the child because the variable lives in the child's process.
        restoreAnswerLimit = std::chrono::milliseconds(300);
        Error e = restoreFrom("-");
        if (e) std::fprintf(stderr, "%s\n", e.message().c_str());
        return e ? 1 : 0;
      },
      false);
  child.type("abc");
  // Closing input ends the data, so the client is left waiting only for the answer.
  child.closeInput();
  ASSERT_TRUE(peer.waitAccepted());
  ASSERT_TRUE(peer.read().has_value());
  EXPECT_EQ(readData(peer, 3), "abc");
  // The service reads no further and never answers.
  EXPECT_EQ(child.wait(), 1);
  // The message gives the limit in milliseconds.
  EXPECT_EQ(child.errors(), "read response: no answer within 300ms\n");
}

TEST(Restore, InputFileMustOpen) {
  Sandbox box("http://127.0.0.1:1");
  // Only the open error is reported, even though the service address would also fail to connect.
  Child child = runChild(box, [&] { return restoreFrom(box.dir() + "/missing.bak"); });
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.errors(), "open input file: open " + box.dir() + "/missing.bak: no such file or directory\n");
}

}  // namespace
}  // namespace ovra::cli
