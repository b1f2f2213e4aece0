// `sync` against a scripted service: every message in its order and form, the printed plan and
// summaries byte for byte, and what the command does when the service ends the exchange early.
#include "cli/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <functional>
#include <sstream>

#include "cli/channel_command_test.h"
#include "cli/output.h"
#include "sync/chunker.h"
#include "sync/delta.h"
#include "sync/manifest.h"
#include "sync/tar.h"
#include "sync/wire_json.h"

namespace ovra::cli {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so tests can name nested paths such as "sub/s.txt" directly.
// The file is opened binary and truncated, so rewriting a path replaces its bytes exactly,
// including the zero bytes that noise() produces.
void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Returns the whole file as raw bytes through the stream buffer. The file is opened binary so that
// contents compare byte for byte with noise() output.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every name below a folder (links not followed).
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  // Each entry is relative to dir, and a folder appears alongside what is inside it, for example
  // "sub" and "sub/s.txt". The list is sorted next so that comparisons do not depend on the order
  // of directory iteration.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Each byte keeps only the low 8 bits of a 32-bit mt19937 output.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Wraps a payload in the sync library's length prefix. The tests use it to build what the service
// sends and what the client is expected to send.
std::string framed(std::string_view p) { return sync::EncodeLengthPrefixed(p); }

// Plays the service's side of the manifest exchange by building the manifest of a real folder.
// EXPECT is used instead of ASSERT because gtest's fatal assertions need a void function.
std::string manifestOf(const std::string& dir) {
  auto m = sync::BuildManifest(dir);
  EXPECT_TRUE(m);
  return sync::toJson(*m);
}

// Runs `sync` in a child process the way the entry point would: the error's text on standard
// error and exit status 1.
Child runSync(const Sandbox& box, SyncConfig cfg) {
  if (cfg.VM.empty()) cfg.VM = "vm1";
  return Child(asMain(box, [cfg]() mutable { return syncVM(&cfg); }), false);
}

// Sets only the two paths. Every flag keeps its default until a test sets it.
SyncConfig cfgOf(std::string src, std::string dst) {
  SyncConfig c;
  c.Src = std::move(src);
  c.Dst = std::move(dst);
  return c;
}

TEST(SyncMessages, InitMessageForms) {
  EXPECT_EQ(syncInitMessage("site", "upload", "", false), R"({"sync_path":"site","sync_direction":"upload"})");
  EXPECT_EQ(syncInitMessage("a<b>&c", "upload", "www:www", true),
            R"({"sync_path":"a\u003cb\u003e\u0026c","sync_direction":"upload","sync_owner":"www:www","sync_delete":true})");
  EXPECT_EQ(syncInitMessage("", "download", "", true), R"({"sync_path":"","sync_direction":"download","sync_delete":true})");
}

TEST(SyncMessages, WhatCountsAsExitAndAsDeleteList) {
  struct Exit {
    const char* text;
    bool exit;
  };
  // The code may be absent, 0, the 32-bit maximum or null. It is rejected when negative, a string,
  // 4294967296 (one past the maximum) or fractional. The type must be the string "exit", and the
  // top level must be an object.
  const Exit exits[] = {
      {R"({"type":"exit"})", true},       {R"({"type":"exit","code":0})", true},
      {R"({"type":"exit","code":4294967295})", true}, {R"({"type":"exit","code":null})", true},
      {R"({"type":"exit","code":-1})", false},        {R"({"type":"exit","code":"1"})", false},
      {R"({"type":"exit","code":4294967296})", false}, {R"({"type":"exit","code":1.5})", false},
      {R"({"type":"eof"})", false},       {R"({"type":7})", false},
      {"not json", false},                {R"(["exit"])", false},
  };
  // Streaming the text names the failing row in the message.
  for (const auto& c : exits) EXPECT_EQ(isExitMessage(c.text), c.exit) << c.text;

  struct List {
    std::string msg;
    bool list;
  };
  // The spaces around ["x"] show whitespace inside the frame is accepted. "null" is JSON but not
  // an array, and three zero bytes are too short to hold a length prefix.
  const List lists[] = {
      {framed(R"(["a","b/c"])"), true},
      {framed(R"([])"), true},
      {framed(R"( ["x"] )"), true},
      {framed(R"(["a"])") + "x", false},   // longer than its frame
      {framed(R"({"a":1})"), false},        // not an array
      {framed(R"([1])"), false},            // not strings
      {framed(""), false},                  // a prefix of 0
      {framed("null"), false},
      {std::string("\0\0\0", 3), false},
      {R"(["a"])", false},                  // bare
  };
  for (const auto& c : lists) EXPECT_EQ(isDeleteList(c.msg), c.list) << c.msg;
}

// Every case fails before connecting, so no case ever contacts the sandbox's API address at port
// 1.
TEST(SyncArguments, RulesBeforeAnyConnection) {
  Sandbox box("http://127.0.0.1:1");
  writeFile(box.dir() + "/afile", "x");
  struct Case {
    std::string src, dst, vm, error;
  };
  // The "vm:" prefix must match exactly: "VM:" and a leading space do not count. An empty VM
  // without a configured default gives the "no ovra" error. A regular file and a missing path are
  // both rejected, with the path in the message.
  const Case cases[] = {
      {"./a", "", "vm1", std::string(kSyncUsage)},
      {"", "vm:a", "vm1", std::string(kSyncUsage)},
      {"vm:a", "vm:b", "vm1", "both src and dst cannot be on the VM"},
      {"a", "b", "vm1", "one of src or dst must use the vm: prefix"},
      {"a", "VM:b", "vm1", "one of src or dst must use the vm: prefix"},
      {" vm:a", "b", "vm1", "one of src or dst must use the vm: prefix"},
      {"./a", "vm:", "", "no ovra specified and no default ovra configured (use -vm flag or run 'create' first)"},
      {box.dir() + "/afile", "vm:", "vm1", "local path must be a directory: " + box.dir() + "/afile"},
      {box.dir() + "/missing", "vm:x", "vm1",
       "local path: stat " + box.dir() + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " " + c.dst);
    // The command runs inline here instead of through runSync, because runSync would replace the
    // empty VM of the "no ovra" case with "vm1".
    Child child(
        [&] {
          box.enter();
          SyncConfig cfg = cfgOf(c.src, c.dst);
          cfg.VM = c.vm;
          Error e = syncVM(&cfg);
          std::fprintf(stderr, "%s\n", e.message().c_str());
          // Mirrors the entry point: the error text on standard error and status 1 on error, 0
          // otherwise.
          return e ? 1 : 0;
        },
        false);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.errors(), c.error + "\n");
  }
}

// Member order matters: peer is declared first so it is constructed before box, which takes its
// URL, and local is built from box.dir() after box exists.
class SyncWire : public ::testing::Test {
 protected:
  ScriptedPeer peer;
  Sandbox box{ovra::testing::apiURLOf(peer)};
  std::string local = box.dir() + "/site";

  // The init message as the service received it.
  std::string accept() {
    // Waits for the client to connect, then takes its first message. That message must be text,
    // and the test returns an empty string when nothing arrives.
    EXPECT_TRUE(peer.waitAccepted());
    auto init = peer.read();
    EXPECT_TRUE(init.has_value());
    if (!init) return "";
    EXPECT_EQ(init->kind, MessageKind::Text);
    return init->data;
  }
  // What the client did after its last message: closed normally (code and reason) or dropped.
  std::string ending() {
    // A further message is reported as "message …", so a test expecting a close fails visibly.
    // Otherwise the result is the client's close code and reason, or "dropped" when the connection
    // ended with no close.
    auto m = peer.read();
    if (m) return "message " + m->data;
    auto c = peer.clientClose();
    if (!c) return "dropped";
    return std::to_string(c->code) + " " + c->reason;
  }
  // The client ended the channel as `how` says, then the command succeeded printing `output`.
  void expectSucceeded(Child& child, const std::string& how, const std::string& output) {
    // Checks how the client ended the channel before waiting for the child. The output is compared
    // byte for byte.
    EXPECT_EQ(ending(), how);
    EXPECT_EQ(child.wait(), 0) << child.errors();
    EXPECT_EQ(child.output(), output);
  }
};

TEST_F(SyncWire, UploadDryRunSendsNothingAfterInit) {
  writeFile(local + "/a.txt", "aaaa");
  // Both versions of big.bin are 150000 bytes but come from different seeds, so the file is
  // planned as a delta. a.txt exists only locally and gone.txt only remotely.
  writeFile(local + "/big.bin", noise(150000, 1));
  std::string remoteTree = box.dir() + "/remote";
  writeFile(remoteTree + "/big.bin", noise(150000, 2));
  writeFile(remoteTree + "/gone.txt", "g");
  SyncConfig cfg = cfgOf(local, "vm:");
  cfg.DryRun = cfg.Delete = cfg.Verbose = true;
  cfg.Owner = "www:www";
  Child child = runSync(box, cfg);
  // The destination is a bare "vm:", so sync_path is the last element of the local path, "site".
  EXPECT_EQ(accept(), R"({"sync_path":"site","sync_direction":"upload","sync_owner":"www:www","sync_delete":true})");
  EXPECT_EQ(peer.target(), "/api/v1/vms/vm1/sync");
  EXPECT_EQ(peer.headers()["authorization"], "Bearer tok-1");
  // In a dry run the client sends nothing after receiving the manifest and closes with 1000 "dry
  // run". The total counts a.txt plus big.bin: 4 + 150000 = 150004 bytes, and 150004 / 1024 ≈
  // 146.5 KB.
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(manifestOf(remoteTree))));
  expectSucceeded(child, "1000 dry run",
                  "Files to transfer: 2 (146.5 KB)\n"
                  "  Delta transfer:  1 files\n"
                  "Files to delete:   1\n"
                  "  + a.txt (4 bytes)\n"
                  "  \u0394 big.bin (146.5 KB, delta)\n"
                  "  - gone.txt\n"
                  "Dry run - no files transferred\n");
}

TEST_F(SyncWire, UpToDateWaitsForTheServiceToConfirm) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> end;
    int status;
    std::string error;
    std::string clientEnding;
  };
  // In "other messages first", neither the binary "x" nor an exit with code -1 is an exit message,
  // so the client keeps reading until the plain exit. A clientEnding of "closed" means the service
  // ended the channel, so there is no client close to inspect.
  const Case cases[] = {
      {"exit message", [](ScriptedPeer& p) { p.send(MessageKind::Text, R"({"type":"exit","code":0})"); }, 0, "", "1000 done"},
      {"other messages first",
       [](ScriptedPeer& p) {
         p.send(MessageKind::Binary, "x");
         p.send(MessageKind::Text, R"({"type":"exit","code":-1})");
         p.send(MessageKind::Text, R"({"type":"exit"})");
       },
       0, "", "1000 done"},
      {"normal closure", [](ScriptedPeer& p) { p.close(1000, ""); }, 0, "", "closed"},
      {"failure closure", [](ScriptedPeer& p) { p.close(1011, "disk full"); }, 1,
       "wait for exit: channel closed by peer: status 1011, reason \"disk full\"\n", "closed"},
      {"connection lost", [](ScriptedPeer& p) { p.drop(); }, 1, "wait for exit: ", "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh peer and sandbox, because one child uses one connection.
    ScriptedPeer p;
    Sandbox b(ovra::testing::apiURLOf(p));
    const std::string dir = b.dir() + "/same";
    writeFile(dir + "/f.txt", "f");
    Child child = runSync(b, cfgOf(dir, "vm:there"));
    ASSERT_TRUE(p.waitAccepted());
    auto init = p.read();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->data, R"({"sync_path":"there","sync_direction":"upload"})");
    // The service returns the manifest of the same folder, so nothing differs. The client still
    // sends eof and waits for the service to confirm.
    ASSERT_FALSE(p.send(MessageKind::Binary, framed(manifestOf(dir))));
    auto eof = p.read();
    ASSERT_TRUE(eof);
    EXPECT_EQ(eof->kind, MessageKind::Text);
    EXPECT_EQ(eof->data, R"({"type":"eof"})");
    c.end(p);
    // After an exit message the client sends nothing more and closes with 1000 "done".
    if (c.clientEnding != "closed") {
      auto after = p.read();
      EXPECT_FALSE(after.has_value());
      ASSERT_TRUE(p.clientClose().has_value());
      EXPECT_EQ(std::to_string(p.clientClose()->code) + " " + p.clientClose()->reason, c.clientEnding);
    }
    EXPECT_EQ(child.wait(), c.status);
    // The plan is printed before the wait for exit, so it appears even when the case ends in
    // failure.
    EXPECT_EQ(child.output(), "Files to transfer: 0 (0 bytes)\nAlready up to date\n");
    EXPECT_THAT(child.errors(), StartsWith(c.error));
  }
}

TEST_F(SyncWire, UploadTransferInOrder) {
  const std::string oldBig = noise(200000, 3);
  std::string newBig = oldBig;
  // Replaces 100 of the 200000 bytes at offset 100000, so the delta only needs to carry the
  // changed region.
  newBig.replace(100000, 100, noise(100, 4));
  writeFile(local + "/big.bin", newBig);
  writeFile(local + "/new.bin", noise(70000, 5));
  writeFile(local + "/sub/s.txt", "small");
  const std::string remoteTree = box.dir() + "/remote";
  writeFile(remoteTree + "/big.bin", oldBig);
  writeFile(remoteTree + "/gone.txt", "g");
  fs::create_directories(remoteTree + "/gonedir");
  SyncConfig cfg = cfgOf(local + "/", "vm:dest");
  cfg.Delete = cfg.Verbose = true;
  Child child = runSync(box, cfg);
  EXPECT_EQ(accept(), R"({"sync_path":"dest","sync_direction":"upload","sync_delete":true})");
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(manifestOf(remoteTree))));

  // The required order is: the plan of delta files, the service's checksums, the client's framed
  // delta, then the tar stream, a text eof, the delete list, and finally the wait for exit.
  auto plan = peer.read();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->kind, MessageKind::Binary);
  EXPECT_EQ(plan->data, framed(R"({"type":"delta_plan","files":["big.bin"]})"));
  auto sums = sync::ChunkFile(remoteTree + "/big.bin");
  ASSERT_TRUE(sums);
  sums->Path = "anything";  // not compared with the plan
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(sync::toJson(*sums))));
  auto delta = peer.read();
  ASSERT_TRUE(delta);
  auto want = sync::ComputeDelta(local + "/big.bin", *sums);
  ASSERT_TRUE(want);
  // The delta must equal, byte for byte, what ComputeDelta gives for the same file and checksums,
  // framed.
  EXPECT_EQ(delta->data, framed(*want));

  std::string archive;
  // The archive holds only the files not sent as deltas, in this order.
  ASSERT_FALSE(sync::PackFiles(archive, local, {"new.bin", "sub/s.txt"}));
  std::vector<size_t> sizes;
  std::string got;
  std::optional<client::Message> m;
  // Collects binary messages up to the first text message, which must be the eof.
  for (;;) {
    auto r = peer.read();
    ASSERT_TRUE(r.has_value());
    if (r->kind != MessageKind::Binary) {
      m = *r;
      break;
    }
    sizes.push_back(r->data.size());
    got += r->data;
  }
  EXPECT_EQ(m->data, R"({"type":"eof"})");
  EXPECT_EQ(got, archive);
  std::vector<size_t> want_sizes;
  // The tar stream is sent in messages of 32768 bytes with a shorter last one. An 80000-byte
  // archive, for example, would arrive as 32768, 32768 and 14464.
  for (size_t at = 0; at < archive.size(); at += 32768) want_sizes.push_back(std::min<size_t>(32768, archive.size() - at));
  EXPECT_EQ(sizes, want_sizes);
  auto list = peer.read();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, MessageKind::Binary);
  // On upload the delete list is a bare JSON array without a frame. The empty folder gonedir is
  // listed alongside the file.
  EXPECT_EQ(list->data, R"(["gone.txt","gonedir"])");
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit","code":0})"));
  // The exact delta length depends on the chunker, so the expected text is built from it. The
  // totals are 200000 + 70000 + 5 = 270005 bytes ≈ 263.7 KB, and 70000 bytes ≈ 68.4 KB.
  const std::string deltaSize = formatBytes(static_cast<int64_t>(want->size()));
  expectSucceeded(child, "1000 done",
                  "Files to transfer: 3 (263.7 KB)\n"
                  "  Delta transfer:  1 files\n"
                  "Files to delete:   2\n"
                  "  + new.bin (68.4 KB)\n"
                  "  + sub/s.txt (5 bytes)\n"
                  "  \u0394 big.bin (195.3 KB, delta)\n"
                  "  - gone.txt\n"
                  "  - gonedir\n"
                  "  \u0394 big.bin: " + deltaSize + " delta for 195.3 KB file\n"
                  "Upload complete: 3 files transferred (1 via delta, " + deltaSize + " transferred)\n"
                  "Deleted 2 remote files\n");
}

TEST_F(SyncWire, RemoteManifestFaults) {
  struct Case {
    MessageKind kind;
    std::string data;
    std::string error;
  };
  // In order: text where binary is required; three bytes, shorter than a prefix; a prefix of 10
  // followed by only 4 bytes; and a prefix of 0, which leaves empty JSON to parse.
  const Case cases[] = {
      {MessageKind::Text, "{}", "expected binary message for manifest, got text"},
      {MessageKind::Binary, "abc", "manifest response too short"},
      {MessageKind::Binary, std::string("\0\0\0\x0a", 4) + "1234", "manifest response truncated"},
      {MessageKind::Binary, std::string(4, '\0'), "unmarshal remote manifest: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ScriptedPeer p;
    Sandbox b(ovra::testing::apiURLOf(p));
    writeFile(b.dir() + "/t/f", "f");
    Child child = runSync(b, cfgOf(b.dir() + "/t", "vm:t"));
    ASSERT_TRUE(p.waitAccepted());
    ASSERT_TRUE(p.read());
    ASSERT_FALSE(p.send(c.kind, c.data));
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.errors(), c.error + "\n");
    // Dropped, not closed: the service sees the connection end.
    EXPECT_FALSE(p.read().has_value());
    EXPECT_FALSE(p.clientClose().has_value());
  }
}

TEST_F(SyncWire, DownloadInOrderAndAppliedAfterExit) {
  const std::string server = box.dir() + "/server";
  const std::string big = noise(200000, 6);
  writeFile(server + "/big.bin", big);
  writeFile(server + "/new.txt", noise(50000, 7));
  std::string mine = big;
  // Changes 10 bytes, so the local big.bin becomes the delta base for the server's version.
  mine.replace(50000, 10, "0123456789");
  writeFile(local + "/big.bin", mine);
  writeFile(local + "/stale.txt", "stale");
  SyncConfig cfg = cfgOf("vm:", local);
  cfg.Delete = cfg.Verbose = true;
  Child child = runSync(box, cfg);
  EXPECT_EQ(accept(), R"({"sync_path":"","sync_direction":"download","sync_delete":true})");
  auto manifest = peer.read();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->kind, MessageKind::Binary);
  // On download the client speaks first, with the framed manifest of its own folder.
  EXPECT_EQ(manifest->data, framed(manifestOf(local)));
  // A plan whose type is "whatever" is still accepted.
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(R"({"type":"whatever","files":["big.bin"]})")));
  auto sumsMsg = peer.read();
  ASSERT_TRUE(sumsMsg);
  // The client answers the plan with framed checksums of its local big.bin, under the path named
  // in the plan.
  auto sums = sync::parseFileChunkChecksums(*sync::DecodeLengthPrefixed(sumsMsg->data));
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->Path, "big.bin");
  EXPECT_EQ(sums->Chunks, sync::ChunkFile(local + "/big.bin")->Chunks);
  auto delta = sync::ComputeDelta(server + "/big.bin", *sums);
  ASSERT_TRUE(delta);
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(*delta)));

  std::string archive;
  ASSERT_FALSE(sync::PackFiles(archive, server, {"new.txt"}));
  // Sends the archive in 1000-byte messages, showing the client joins the stream regardless of
  // message boundaries.
  for (size_t at = 0; at < archive.size(); at += 1000) ASSERT_FALSE(peer.send(MessageKind::Binary, archive.substr(at, 1000)));
  // A text message that is not an exit is passed over.
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"progress"})"));
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(R"(["stale.txt"])")));
  // Nothing is extracted before the service has said it is done.
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit","code":"no"})"));
  EXPECT_FALSE(fs::exists(local + "/new.txt"));
  EXPECT_TRUE(fs::exists(local + "/stale.txt"));
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit"})"));
  const std::string deltaSize = formatBytes(static_cast<int64_t>(delta->size()));
  expectSucceeded(child, "1000 done",
                  "  \u0394 big.bin: received " + deltaSize + " delta\n"
                  "Download complete: files transferred (1 via delta, " + deltaSize + " received)\n"
                  "Deleted 1 local files\n");
  EXPECT_EQ(readAll(local + "/big.bin"), big);
  EXPECT_EQ(readAll(local + "/new.txt"), readAll(server + "/new.txt"));
  // stale.txt was removed, new.txt arrived and big.bin was rebuilt from the delta. Nothing else
  // appeared in the folder.
  EXPECT_EQ(tree(local), (std::vector<std::string>{"big.bin", "new.txt"}));
}

TEST_F(SyncWire, DownloadEndings) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> end;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"normal closure", [](ScriptedPeer& p) { p.close(1000, ""); }, 0, ""},
      {"failure closure", [](ScriptedPeer& p) { p.close(1011, "read error"); }, 1,
       "receive files: channel closed by peer: status 1011, reason \"read error\"\n"},
      {"connection lost", [](ScriptedPeer& p) { p.drop(); }, 1, "receive files: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    Sandbox b(ovra::testing::apiURLOf(p));
    const std::string dir = b.dir() + "/dl";
    const std::string server = b.dir() + "/server";
    writeFile(dir + "/old.txt", "old");
    writeFile(server + "/f1", noise(40000, 8));
    writeFile(server + "/f2", "two");
    SyncConfig cfg = cfgOf("vm:x", dir);
    cfg.Delete = true;
    Child child = runSync(b, cfg);
    ASSERT_TRUE(p.waitAccepted());
    ASSERT_TRUE(p.read());
    ASSERT_TRUE(p.read());
    // Files null means no delta, so the client sends no checksums and the tar stream follows
    // directly.
    ASSERT_FALSE(p.send(MessageKind::Binary, framed(R"({"type":"delta_plan","files":null})")));
    std::string archive;
    ASSERT_FALSE(sync::PackFiles(archive, server, {"f1", "f2"}));
    ASSERT_FALSE(p.send(MessageKind::Binary, archive.substr(0, 32768)));
    // The second part carries the rest of the archive, which is split at 32768 bytes.
    ASSERT_FALSE(p.send(MessageKind::Binary, archive.substr(32768)));
    ASSERT_FALSE(p.send(MessageKind::Binary, framed(R"(["old.txt"])")));
    c.end(p);
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_THAT(child.errors(), StartsWith(c.error));
    // Only a normal closure counts as the end of the exchange. Its output omits delta figures
    // because no file went by delta.
    if (c.status == 0) {
      EXPECT_EQ(child.output(), "Download complete: files transferred\nDeleted 1 local files\n");
      EXPECT_EQ(tree(dir), (std::vector<std::string>{"f1", "f2"}));
    } else {
      // Neither extracted nor deleted, and no spool file left behind.
      EXPECT_EQ(child.output(), "");
      EXPECT_EQ(tree(dir), std::vector<std::string>{"old.txt"});
    }
  }
}

TEST_F(SyncWire, DownloadDryRunTouchesNothing) {
  writeFile(local + "/big.bin", noise(150000, 9));
  writeFile(local + "/stale", "s");
  SyncConfig cfg = cfgOf("vm:site", local);
  cfg.DryRun = cfg.Delete = cfg.Verbose = true;
  Child child = runSync(box, cfg);
  EXPECT_EQ(accept(), R"({"sync_path":"site","sync_direction":"download","sync_delete":true})");
  ASSERT_TRUE(peer.read());
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(R"({"type":"delta_plan","files":["big.bin"]})")));
  // 5000 bytes of data are counted, not extracted: 5000 / 1024 ≈ 4.9 KB.
  ASSERT_FALSE(peer.send(MessageKind::Binary, std::string(5000, 't')));
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(R"(["stale"])")));
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit"})"));
  // No checksums: the next thing the service hears is the close.
  expectSucceeded(child, "1000 dry run",
                  "Dry run - waiting for file list from VM...\n"
                  "Would delta-transfer 1 files\n"
                  "  \u0394 big.bin\n"
                  "Would receive 4.9 KB of data\n"
                  "Would delete 1 local files\n"
                  "  - stale\n");
  // The dry run left both files in place, including big.bin's content.
  EXPECT_EQ(tree(local), (std::vector<std::string>{"big.bin", "stale"}));
  EXPECT_EQ(readAll(local + "/big.bin"), noise(150000, 9));
}

TEST_F(SyncWire, DownloadUpToDateAndWithoutDeleteAListIsData) {
  writeFile(local + "/keep", "k");
  Child child = runSync(box, cfgOf("vm:site", local));
  EXPECT_EQ(accept(), R"({"sync_path":"site","sync_direction":"download"})");
  ASSERT_TRUE(peer.read());
  // With a null plan and then an exit, the client prints "already up to date".
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(R"({"type":"delta_plan","files":null})")));
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit"})"));
  expectSucceeded(child, "1000 done", "Download complete: already up to date\n");

  // Without --delete a message shaped like a delete list is tar data, and a stream that is not
  // an archive fails extraction without touching anything.
  ScriptedPeer p;
  Sandbox b(ovra::testing::apiURLOf(p));
  writeFile(b.dir() + "/dl/keep", "k");
  Child second = runSync(b, cfgOf("vm:site", b.dir() + "/dl"));
  ASSERT_TRUE(p.waitAccepted());
  ASSERT_TRUE(p.read());
  ASSERT_TRUE(p.read());
  // This plan has no type field and is still accepted.
  ASSERT_FALSE(p.send(MessageKind::Binary, framed(R"({"files":null})")));
  // Without --delete this frame is read as part of the tar stream.
  ASSERT_FALSE(p.send(MessageKind::Binary, framed(R"(["keep"])")));
  ASSERT_FALSE(p.send(MessageKind::Text, R"({"type":"exit"})"));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.errors(), StartsWith("unpack: read tar header: "));
  EXPECT_EQ(tree(b.dir() + "/dl"), std::vector<std::string>{"keep"});
}

TEST_F(SyncWire, DownloadNeverGoesThroughLinks) {
  const std::string outside = box.dir() + "/outside";
  writeFile(outside + "/victim", std::string(150000, 'v'));
  writeFile(local + "/plain", "p");
  // linkdir points at a folder outside local, and filelink points at the victim file.
  fs::create_directory_symlink(outside, local + "/linkdir");
  fs::create_symlink(outside + "/victim", local + "/filelink");
  struct Case {
    const char* name;
    std::vector<std::string> plan;
    std::function<std::vector<std::string>(const std::string&)> messages;  // after the plan
    std::string error;
  };
  const std::string server = box.dir() + "/server";
  writeFile(server + "/linkdir/f", "pwned");
  writeFile(server + "/filelink", "replaced");
  // Paths that climb out with ".." are rejected outright. Paths that pass through linkdir fail
  // where they are used: chunking for a delta, creating a parent for a tar entry, or removing for
  // a delete.
  const Case cases[] = {
      {"plan path climbing out", {"../outside/victim"}, nullptr, "invalid delta path: ../outside/victim\n"},
      {"plan path through a folder link", {"linkdir/victim"}, nullptr,
       "chunk old file linkdir/victim: symbolic link in path: " + local + "/linkdir\n"},
      {"tar entry through a folder link", {},
       [&](const std::string& srv) {
         std::string a;
         EXPECT_FALSE(sync::PackFiles(a, srv, {"linkdir/f"}));
         return std::vector<std::string>{a};
       },
       "unpack: mkdir parent " + local + "/linkdir/f: symbolic link in path: " + local + "/linkdir\n"},
      {"delete path through a folder link", {},
       [](const std::string&) { return std::vector<std::string>{framed(R"(["linkdir/victim"])")}; },
       "delete: remove " + local + "/linkdir/victim: symbolic link in path: " + local + "/linkdir\n"},
      {"delete path climbing out", {},
       [](const std::string&) { return std::vector<std::string>{framed(R"(["../outside/victim"])")}; },
       "delete: invalid delete path: ../outside/victim\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    Sandbox b(ovra::testing::apiURLOf(p));
    SyncConfig cfg = cfgOf("vm:site", local);
    cfg.Delete = true;
    Child child = runSync(b, cfg);
    ASSERT_TRUE(p.waitAccepted());
    ASSERT_TRUE(p.read());
    ASSERT_TRUE(p.read());
    ASSERT_FALSE(p.send(MessageKind::Binary,
                        framed(R"({"type":"delta_plan","files":)" + sync::toJson(c.plan) + "}")));
    // Cases without messages fail on the plan itself, so the service sends nothing more.
    if (c.messages) {
      for (const auto& m : c.messages(server)) ASSERT_FALSE(p.send(MessageKind::Binary, m));
      ASSERT_FALSE(p.send(MessageKind::Text, R"({"type":"exit"})"));
    }
    EXPECT_EQ(child.wait(), 1);
    // Every run first prints the warning for the folder link, then the case's own error.
    EXPECT_EQ(child.errors(), "Warning: skipping symbolic link linkdir\n" + c.error);
    // After every case the outside folder and the victim's 150000 bytes are unchanged.
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(readAll(outside + "/victim"), std::string(150000, 'v'));
  }

  // A link to a file is replaced by the file that arrives, never written through.
  SyncConfig cfg = cfgOf("vm:site", local);
  Child child = runSync(box, cfg);
  ASSERT_TRUE(peer.waitAccepted());
  ASSERT_TRUE(peer.read());
  ASSERT_TRUE(peer.read());
  ASSERT_FALSE(peer.send(MessageKind::Binary, framed(R"({"type":"delta_plan","files":null})")));
  std::string a;
  ASSERT_FALSE(sync::PackFiles(a, server, {"filelink"}));
  ASSERT_FALSE(peer.send(MessageKind::Binary, a));
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit"})"));
  EXPECT_EQ(ending(), "1000 done");
  EXPECT_EQ(child.wait(), 0) << child.errors();
  EXPECT_EQ(readAll(outside + "/victim"), std::string(150000, 'v'));
  EXPECT_FALSE(fs::is_symlink(local + "/filelink"));
  EXPECT_EQ(readAll(local + "/filelink"), "replaced");
}

}  // namespace
}  // namespace ovra::cli
