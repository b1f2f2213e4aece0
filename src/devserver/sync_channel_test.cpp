// The sync channel as a client sees it on the wire: each message of both directions in its order
// and form, paths from the client kept inside the sync folder, the owner refusal, connections cut
// in the middle and dry runs, against a real server on loopback and real files.
#include "devserver/sync_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/fsutil.h"
#include "devserver/server.h"
#include "devserver/test_client.h"
#include "sync/chunker.h"
#include "sync/delta.h"
#include "sync/manifest.h"
#include "sync/tar.h"
#include "sync/test_util.h"
#include "sync/wire_json.h"

namespace ovra::devserver {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders, truncates or creates the file, writes the bytes, then sets the mode
// with chmod, so the permission bits are exactly `perm` whatever the umask was when the file was
// opened.
void writeFile(const std::string& path, std::string_view data, mode_t perm = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  ::chmod(path.c_str(), perm);
}

// Deterministic bytes that chunk like real data.
std::string noise(size_t n, uint32_t seed) {
  // The engine is seeded, so the same (n, seed) always gives the same bytes. Each byte is the low
  // 8 bits of one 32-bit draw, and different seeds give contents that share no chunks.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every name below a folder, to show that no temporary file was left behind.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  // Directories are listed as well as files, so a kept empty folder or a leftover temporary name
  // shows up. Sorting makes the result comparable with a literal list whatever order the iterator
  // walks in.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The tests below treat a framed message as a four-byte length followed by the payload: they check
// that the payload size plus 4 equals the message size.
std::string framed(std::string_view payload) { return sync::EncodeLengthPrefixed(payload); }

std::string unframed(const WsMessage& m) {
  // Returns a marker instead of failing, so an unframed message shows up as a readable mismatch in
  // EXPECT_EQ rather than an empty optional.
  auto p = sync::DecodeLengthPrefixed(m.data);
  return p ? std::string(*p) : std::string("<not framed>");
}

std::string tarOf(const std::string& base, const std::vector<std::string>& files) {
  std::string out;
  // The test treats a false result from PackFiles as success; any other result fails the test here
  // and returns whatever was packed.
  EXPECT_FALSE(sync::PackFiles(out, base, files));
  return out;
}

// A devserver assembled with the sync options a test needs, one ovra "box" in it.
class SyncServer {
 public:
  // Order matters here: the service is opened before the router and the sync channels that use it.
  // The upgrade hook is set before start(), and the login and VM creation need the loop already
  // running on its thread.
  explicit SyncServer(SyncOptions opts) {
    ServiceOptions so;
    so.dataDir = data_.path();
    so.autoApprove = true;
    service_ = std::make_unique<Service>(so);
    if (auto r = service_->open(); !r) throw std::runtime_error(r.error().message());
    router_ = std::make_unique<ChannelRouter>(*service_);
    syncs_ = std::make_unique<SyncChannels>(*service_, opts);
    // The "sync" route gets kSyncMessageLimit (64 MiB) instead of the server's ordinary limit,
    // which the whole-message deltas and checksums of the upload test need.
    router_->add("sync", syncs_->channelFactory(), kSyncMessageLimit);
    server_ = std::make_unique<Server>(*service_, ServerOptions{});
    server_->setUpgradeHook(router_->hook());
    if (auto r = server_->start(); !r) throw std::runtime_error(r.error().message());
    // run() blocks for as long as the server serves, so it gets its own thread; stop() joins it.
    thread_ = std::thread([this] { server_->run(); });
    // The session and poll steps return the token immediately because autoApprove is set above;
    // the token authorises every later request and channel.
    Reply s = httpRequest(port(), "POST", "/api/v1/login/session", "", std::string());
    std::string sid = s.json().at("session_id").get<std::string>();
    token_ = httpRequest(port(), "GET", "/api/v1/login/poll?session_id=" + sid).json().at("token").get<std::string>();
    // Any status other than 201 throws, so the test fails while the fixture is being built instead
    // of on a later, less clear step.
    if (httpRequest(port(), "POST", "/api/v1/vms", token_, std::string(R"({"name":"box"})")).status != 201) {
      throw std::runtime_error("create box failed");
    }
    // The VM's folder on this host: at() builds paths below it, so tests can set up and inspect
    // the synced files directly.
    root_ = service_->findVm("box")->root;
  }
  ~SyncServer() { stop(); }

  // Waits until every sync worker is done with what its client sent.
  void settle() { EXPECT_TRUE(syncs_->waitIdle(std::chrono::seconds(30))); }

  // Ends the server and waits until every sync worker is done with its files.
  void stop() {
    // A second call returns at once because server_ is reset below, so the destructor is harmless
    // after an explicit stop(). The loop stops and is joined before the sync workers are shut
    // down, and all of this happens before data_, the first member and so the last destroyed,
    // removes the folder.
    if (!server_) return;
    server_->stop();
    thread_.join();
    syncs_->shutdown();
    server_.reset();
  }

  uint16_t port() const { return server_->port(); }
  const std::string& root() const { return root_; }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // A sync channel with its init message sent.
  std::unique_ptr<WsClient> open(const std::string& init) {
    auto ws = std::make_unique<WsClient>();
    // 101 means the upgrade to WebSocket was accepted; the path selects the VM "box" and the
    // "sync" route.
    EXPECT_EQ(ws->connect(port(), "/api/v1/vms/box/sync", token_), 101);
    ws->sendText(init);
    return ws;
  }

 private:
  TempDir data_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<ChannelRouter> router_;
  std::unique_ptr<SyncChannels> syncs_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string token_;
  std::string root_;
};

// Both waits drop from the defaults of 1 s and 5 s to 200 ms, so runs that send no delete list or
// no checksums end quickly.
SyncOptions quick() {
  SyncOptions o;
  o.deleteListWait = std::chrono::milliseconds(200);
  o.checksumsWait = std::chrono::milliseconds(200);
  return o;
}

// The channel ended with 1011 and the reason the service gives; nullopt while it is open.
std::optional<std::string> refusal(WsClient& ws) {
  // Any message within 15 s means the channel is still open. Otherwise the close must carry 1011,
  // and its reason is what the test compares.
  auto m = ws.read(15000);
  if (m) return std::nullopt;
  EXPECT_EQ(ws.closeCode(), 1011);
  return ws.closeReason();
}

TEST(SyncUpload, EveryStepInOrder) {
  SyncServer srv(quick());
  TempDir client;
  writeFile(srv.at("site/keep.txt"), "unchanged");
  writeFile(srv.at("site/old.txt"), "surplus");
  fs::create_directories(srv.at("site/empty"));
  // 3 << 20 is 3 MiB. The server copy has mode 0640, while the client copy is written with 0644;
  // the check below shows that applying a delta keeps the server file's mode.
  const std::string oldBig = noise(3 << 20, 1);
  writeFile(srv.at("site/big.bin"), oldBig, 0640);
  // The new version shares the first and last MiB; the middle is new, so the delta is larger
  // than the server's ordinary message limit.
  std::string newBig = oldBig;
  const std::string middle = noise(1 << 20, 2);
  // Replaces bytes [1 MiB, 2 MiB), so only the first and last MiB still match the server copy.
  newBig.replace(1 << 20, 1 << 20, middle);
  writeFile(client.path() + "/big.bin", newBig);
  writeFile(client.path() + "/new.txt", "fresh");
  writeFile(client.path() + "/sub/deep.txt", "deep", 0600);

  auto ws = srv.open(R"({"sync_path":"site","sync_direction":"upload","sync_delete":true})");
  auto manifest = ws->read();
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->text);
  auto expected = sync::BuildManifest(srv.at("site"));
  ASSERT_TRUE(expected);
  // The server's first message is a framed binary manifest, equal to what BuildManifest gives for
  // the same folder on this side.
  EXPECT_EQ(unframed(*manifest), sync::toJson(*expected));

  // The plan names the files the client will send as deltas; the server answers with the chunk
  // checksums of each one.
  ws->sendBinary(framed(R"({"type":"delta_plan","files":["big.bin"]})"));
  auto sumsMsg = ws->read();
  ASSERT_TRUE(sumsMsg);
  EXPECT_FALSE(sumsMsg->text);
  auto sums = sync::parseFileChunkChecksums(unframed(*sumsMsg));
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->Path, "big.bin");
  EXPECT_EQ(sums->Chunks, sync::ChunkFile(srv.at("site/big.bin"))->Chunks);
  auto delta = sync::ComputeDelta(client.path() + "/big.bin", *sums);
  ASSERT_TRUE(delta);
  // The delta must be above 1 MiB, because the new middle travels as literal data, and below 1.5
  // MiB (half of 3 MiB), because the first and last MiB go as references.
  ASSERT_GT(delta->size(), size_t{1} << 20);
  ASSERT_LT(delta->size(), newBig.size() / 2);
  // One framed message of more than 1 MiB: it passes only because of the route's larger limit.
  ws->sendBinary(framed(*delta));

  const std::string archive = tarOf(client.path(), {"new.txt", "sub/deep.txt"});
  // The tar stream goes unframed in 32768-byte pieces, so the server has to rebuild headers and
  // contents across message boundaries.
  for (size_t at = 0; at < archive.size(); at += 32768) ws->sendBinary(archive.substr(at, 32768));
  // A text eof ends the data. The delete list follows right behind as an unframed binary JSON
  // array, well within deleteListWait.
  ws->sendText(R"({"type":"eof"})");
  ws->sendBinary(R"(["old.txt"])");
  auto exitMsg = ws->read();
  ASSERT_TRUE(exitMsg);
  EXPECT_TRUE(exitMsg->text);
  EXPECT_EQ(exitMsg->data, R"({"type":"exit"})");
  ws->close(1000, "done");

  // Read right after the exit without settle(), so the test relies on the exit coming only once
  // every file is in place.
  EXPECT_EQ(sync::testing::readFile(srv.at("site/big.bin")), newBig);
  struct stat st;
  ASSERT_EQ(::stat(srv.at("site/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(sync::testing::readFile(srv.at("site/new.txt")), "fresh");
  EXPECT_EQ(sync::testing::readFile(srv.at("site/sub/deep.txt")), "deep");
  // old.txt is gone because it was on the delete list. The empty folder stays because it was not,
  // and no temporary name is left behind.
  EXPECT_EQ(tree(srv.at("site")),
            (std::vector<std::string>{"big.bin", "empty", "keep.txt", "new.txt", "sub", "sub/deep.txt"}));
}

// Checksums of the next plan file are on their way before the delta of the current one is in.
TEST(SyncUpload, ChecksumsOfTheNextFileComeAhead) {
  // The test reads both checksum messages before it sends any delta, so the second one must come
  // without waiting for the first delta.
  SyncServer srv(quick());
  writeFile(srv.at("d/a.bin"), noise(200000, 3));
  writeFile(srv.at("d/b.bin"), noise(300000, 4));
  auto ws = srv.open(R"({"sync_path":"d","sync_direction":"upload"})");
  ASSERT_TRUE(ws->read());
  ws->sendBinary(framed(R"({"type":"delta_plan","files":["a.bin","b.bin"]})"));
  auto first = ws->read();
  auto second = ws->read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(sync::parseFileChunkChecksums(unframed(*first))->Path, "a.bin");
  EXPECT_EQ(sync::parseFileChunkChecksums(unframed(*second))->Path, "b.bin");
  // Empty deltas: both files become empty.
  ws->sendBinary(framed(""));
  ws->sendBinary(framed(""));
  ws->sendText(R"({"type":"eof"})");
  auto exitMsg = ws->read();
  ASSERT_TRUE(exitMsg);
  EXPECT_EQ(exitMsg->data, R"({"type":"exit"})");
  EXPECT_EQ(sync::testing::readFile(srv.at("d/a.bin")), "");
  EXPECT_EQ(sync::testing::readFile(srv.at("d/b.bin")), "");
}

TEST(SyncUpload, DryRunsAndUpToDateRunsTouchNothing) {
  SyncServer srv(quick());
  {
    // The folder does not exist yet, so its manifest has null entries. Closing right after the
    // manifest is how a dry run ends.
    auto ws = srv.open(R"({"sync_path":"fresh","sync_direction":"upload","sync_delete":true})");
    auto manifest = ws->read();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->data, framed(R"({"entries":null})"));
    ws->close(1000, "dry run");
  }
  {
    auto ws = srv.open(R"({"sync_path":"fresh","sync_direction":"upload","sync_delete":true})");
    ASSERT_TRUE(ws->read());
    // An up-to-date run: no plan and no archive. With sync_delete on and no list sent, the exit
    // still comes after deleteListWait (200 ms here).
    ws->sendText(R"({"type":"eof"})");
    auto exitMsg = ws->read();
    ASSERT_TRUE(exitMsg);
    EXPECT_EQ(exitMsg->data, R"({"type":"exit"})");
  }
  // With --delete and nothing to delete the client sends no list: the service answers anyway.
  TempDir client;
  writeFile(client.path() + "/f", "f");
  {
    auto ws = srv.open(R"({"sync_path":"fresh","sync_direction":"upload","sync_delete":true})");
    ASSERT_TRUE(ws->read());
    // A null file list means there are no deltas, so the data that follows is the tar stream
    // alone.
    ws->sendBinary(framed(R"({"type":"delta_plan","files":null})"));
    ws->sendBinary(tarOf(client.path(), {"f"}));
    ws->sendText(R"({"type":"eof"})");
    auto exitMsg = ws->read();
    ASSERT_TRUE(exitMsg);
    EXPECT_EQ(exitMsg->data, R"({"type":"exit"})");
  }
  srv.settle();
  // Only "f" is present: the dry run and the empty run left nothing in the folder.
  EXPECT_EQ(tree(srv.at("fresh")), std::vector<std::string>{"f"});
}

TEST(SyncUpload, PathsFromTheClientStayInside) {
  struct Case {
    const char* name;
    std::string init;
    std::function<void(WsClient&)> after;  // what the client sends once the manifest arrived
    std::string reason;
  };
  // A hand-made archive: no well-behaved packer writes these names.
  auto tarEntry = [](const std::string& name, const std::string& data) {
    // A single regular-file entry ('0') plus the end-of-archive marker, carrying whatever name it
    // is given.
    return sync::testing::tarEntry(name, '0', data) + sync::testing::tarEnd();
  };
  const std::string upload = R"({"sync_path":"site","sync_direction":"upload","sync_delete":true})";
  auto plan = [](std::string files) {
    return [files](WsClient& ws) { ws.sendBinary(framed(R"({"type":"delta_plan","files":)" + files + "}")); };
  };
  auto tar = [&](std::string name) {
    return [&, name](WsClient& ws) {
      ws.sendBinary(framed(R"({"type":"delta_plan","files":null})"));
      ws.sendBinary(tarEntry(name, "pwned"));
      ws.sendText(R"({"type":"eof"})");
    };
  };
  auto del = [](std::string list) {
    return [list](WsClient& ws) {
      ws.sendBinary(framed(R"({"type":"delta_plan","files":null})"));
      ws.sendText(R"({"type":"eof"})");
      // The list follows eof, the same order a real client uses, so it reaches the service's
      // delete step.
      ws.sendBinary(list);
    };
  };
  const Case cases[] = {
      {"sync path climbing out", R"({"sync_path":"../../..","sync_direction":"upload"})", nullptr,
       "invalid sync path: ../../.."},
      {"sync path that is a link", R"({"sync_path":"linkdir","sync_direction":"upload"})", nullptr,
       "sync path linkdir is a symbolic link"},
      {"sync path through a link", R"({"sync_path":"linkdir/sub","sync_direction":"download"})", nullptr,
       "sync path linkdir/sub: symbolic link in path: ~/linkdir"},
      {"plan path climbing out", upload, plan(R"(["../outside/victim"])"),
       "checksums for ../outside/victim: invalid delta path: ../outside/victim"},
      {"plan path through a link", upload, plan(R"(["evil/victim"])"),
       "checksums for evil/victim: symbolic link in path: ~/site/evil"},
      {"tar entry climbing out", upload, tar("../outside/victim"), "unpack: invalid tar path: ../outside/victim"},
      {"tar entry through a link", upload, tar("evil/victim"),
       "unpack: mkdir parent ~/site/evil/victim: symbolic link in path: ~/site/evil"},
      {"delete path climbing out", upload, del(R"(["../outside/victim"])"),
       "delete: invalid delete path: ../outside/victim"},
      {"delete path through a link", upload, del(R"(["evil/victim"])"),
       "delete: remove ~/site/evil/victim: symbolic link in path: ~/site/evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case. site/evil resolves to the VM's outside folder and linkdir to
    // outside too, so each link points at the victim's folder.
    SyncServer srv(quick());
    writeFile(srv.at("outside/victim"), "precious");
    fs::create_directories(srv.at("site"));
    fs::create_directory_symlink("../outside", srv.at("site/evil"));
    fs::create_directory_symlink("outside", srv.at("linkdir"));
    auto ws = srv.open(c.init);
    // Cases without an `after` action are refused at init, before any manifest; the others get the
    // manifest first and then send their hostile step.
    if (c.after) {
      auto manifest = ws->read();
      ASSERT_TRUE(manifest);
      c.after(*ws);
    }
    auto reason = refusal(*ws);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, c.reason);
    // settle() makes sure the worker has finished before the victim is checked: one file, with its
    // content unchanged.
    srv.settle();
    EXPECT_EQ(tree(srv.at("outside")), std::vector<std::string>{"victim"});
    EXPECT_EQ(sync::testing::readFile(srv.at("outside/victim")), "precious");
  }
}

TEST(SyncUpload, OwnerNeedsRoot) {
  SyncOptions o = quick();
  // Set explicitly, so the refusal happens even when the test runs with root rights.
  o.mayChown = false;
  SyncServer srv(o);
  auto ws = srv.open(R"({"sync_path":"site","sync_direction":"upload","sync_owner":"nobody:nogroup"})");
  auto reason = refusal(*ws);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, "cannot set owner nobody:nogroup: ovra-devserver is not running as root");
  srv.settle();
  // The refusal comes before the sync folder is created.
  EXPECT_FALSE(sync::testing::exists(srv.at("site")));
  // The owner of a download is nothing to refuse: there it is not used.
  fs::create_directories(srv.at("site"));
  auto dl = srv.open(R"({"sync_path":"site","sync_direction":"download","sync_owner":"nobody"})");
  // On a download the client speaks first with its own manifest. With both sides empty, the exit
  // follows the plan with no tar piece in between.
  dl->sendBinary(framed(R"({"entries":null})"));
  auto plan = dl->read();
  ASSERT_TRUE(plan);
  EXPECT_EQ(unframed(*plan), R"({"type":"delta_plan","files":null})");
  auto exitMsg = dl->read();
  ASSERT_TRUE(exitMsg);
  EXPECT_EQ(exitMsg->data, R"({"type":"exit"})");
}

TEST(SyncUpload, OwnerAppliedAsRoot) {
  // Giving files to another uid and gid needs root, so the test stops here otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  SyncOptions o = quick();
  o.mayChown = true;
  SyncServer srv(o);
  {
    // An unknown user name is refused at init, before any manifest is sent.
    auto ws = srv.open(R"({"sync_path":"site","sync_direction":"upload","sync_owner":"no-such-user-here"})");
    auto reason = refusal(*ws);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, "invalid owner no-such-user-here: unknown user no-such-user-here");
  }
  writeFile(srv.at("site/big.bin"), noise(200000, 5));
  TempDir client;
  writeFile(client.path() + "/big.bin", noise(200000, 6));
  writeFile(client.path() + "/dir/small", "s");
  // A numeric uid:gid needs no entry in the user database. Both the delta-patched file and the
  // unpacked file must end up with it.
  auto ws = srv.open(R"({"sync_path":"site","sync_direction":"upload","sync_owner":"4321:8765"})");
  ASSERT_TRUE(ws->read());
  ws->sendBinary(framed(R"({"type":"delta_plan","files":["big.bin"]})"));
  auto sums = sync::parseFileChunkChecksums(unframed(*ws->read()));
  ASSERT_TRUE(sums);
  ws->sendBinary(framed(*sync::ComputeDelta(client.path() + "/big.bin", *sums)));
  ws->sendBinary(tarOf(client.path(), {"dir/small"}));
  ws->sendText(R"({"type":"eof"})");
  auto exitMsg = ws->read();
  ASSERT_TRUE(exitMsg);
  EXPECT_EQ(exitMsg->data, R"({"type":"exit"})");
  for (const char* p : {"site/big.bin", "site/dir/small"}) {
    struct stat st;
    ASSERT_EQ(::stat(srv.at(p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 4321u) << p;
    EXPECT_EQ(st.st_gid, 8765u) << p;
  }
}

TEST(SyncUpload, ConnectionCutLeavesNoPartOfAFile) {
  SyncServer srv(quick());
  writeFile(srv.at("site/big.bin"), "old content");
  TempDir client;
  writeFile(client.path() + "/first.txt", "complete");
  writeFile(client.path() + "/big.bin", noise(300000, 7));
  // With 512-byte tar headers, first.txt takes the first 1024 bytes. The cut after 65536 bytes
  // ends inside the 300000 bytes of big.bin, so only first.txt arrives whole.
  const std::string archive = tarOf(client.path(), {"first.txt", "big.bin"});
  {
    auto ws = srv.open(R"({"sync_path":"site","sync_direction":"upload"})");
    ASSERT_TRUE(ws->read());
    ws->sendBinary(framed(R"({"type":"delta_plan","files":null})"));
    ws->sendBinary(archive.substr(0, 32768));
    ws->sendBinary(archive.substr(32768, 32768));
    // The client goes away without a closing handshake.
  }
  srv.settle();
  EXPECT_EQ(sync::testing::readFile(srv.at("site/first.txt")), "complete");
  EXPECT_EQ(sync::testing::readFile(srv.at("site/big.bin")), "old content");
  EXPECT_EQ(tree(srv.at("site")), (std::vector<std::string>{"big.bin", "first.txt"}));
}

TEST(SyncDownload, EveryStepInOrder) {
  SyncServer srv(quick());
  TempDir client;
  const std::string serverBig = noise(400000, 8);
  writeFile(srv.at("site/big.bin"), serverBig);
  writeFile(srv.at("site/a.txt"), std::string(100000, 'a'));
  writeFile(srv.at("site/sub/b.txt"), "b");
  std::string clientBig = serverBig;
  clientBig.replace(200000, 5000, noise(5000, 9));
  writeFile(client.path() + "/big.bin", clientBig);
  writeFile(client.path() + "/stale.txt", "stale");
  fs::create_directories(client.path() + "/stale-dir");

  auto ws = srv.open(R"({"sync_path":"site","sync_direction":"download","sync_delete":true})");
  ws->sendBinary(framed(sync::toJson(*sync::BuildManifest(client.path()))));
  auto plan = ws->read();
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->text);
  EXPECT_EQ(unframed(*plan), R"({"type":"delta_plan","files":["big.bin"]})");
  auto sums = sync::ChunkFile(client.path() + "/big.bin");
  ASSERT_TRUE(sums);
  // The server matches checksums to plan entries by path, so the relative name replaces whatever
  // ChunkFile put there.
  sums->Path = "big.bin";
  ws->sendBinary(framed(sync::toJson(*sums)));
  auto delta = ws->read();
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->text);
  // The delta is applied in place. It stays under 100000 bytes because most chunks of the
  // 400000-byte file are sent as references.
  ASSERT_FALSE(sync::ApplyDelta(client.path() + "/big.bin", client.path() + "/big.bin", unframed(*delta)));
  EXPECT_EQ(sync::testing::readFile(client.path() + "/big.bin"), serverBig);
  EXPECT_LT(delta->data.size(), 100000u);

  std::string archive;
  std::vector<size_t> pieces;
  std::optional<std::string> deleteList;
  std::optional<std::string> exitText;
  // Binary messages are tar pieces until one is framed with a matching length and a '[' as its
  // first payload byte, which is taken as the delete list; a text message is the exit.
  while (auto m = ws->read()) {
    if (m->text) {
      exitText = m->data;
      break;
    }
    // Only the exit may follow the delete list.
    ASSERT_FALSE(deleteList.has_value()) << "data after the delete list";
    if (m->data.size() >= 4 && sync::DecodeLengthPrefixed(m->data) &&
        sync::DecodeLengthPrefixed(m->data)->size() + 4 == m->data.size() && m->data[4] == '[') {
      deleteList = unframed(*m);
      continue;
    }
    pieces.push_back(m->data.size());
    archive += m->data;
  }
  ASSERT_TRUE(exitText.has_value());
  EXPECT_EQ(*exitText, R"({"type":"exit"})");
  ASSERT_TRUE(deleteList.has_value());
  // Only the client's surplus names appear, in sorted order, the folder included.
  EXPECT_EQ(*deleteList, R"(["stale-dir","stale.txt"])");
  // a.txt alone is 100000 bytes, more than 3 × 32768 = 98304, so the stream needs at least four
  // pieces.
  ASSERT_GE(pieces.size(), 4u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], 32768u);
  EXPECT_LE(pieces.back(), 32768u);
  ASSERT_FALSE(sync::UnpackFiles(archive, client.path()));
  EXPECT_EQ(sync::testing::readFile(client.path() + "/a.txt"), std::string(100000, 'a'));
  EXPECT_EQ(sync::testing::readFile(client.path() + "/sub/b.txt"), "b");
  ws->close(1000, "done");
}

TEST(SyncDownload, DryRunWithoutChecksumsStillGetsTheRest) {
  SyncServer srv(quick());
  TempDir client;
  // Both sides have 200000 bytes but different contents, so big.bin is planned. No checksums are
  // sent; after 200 ms plus about 3 ms (200000 bytes at 64 MiB/s) the server goes on as for a dry
  // run.
  writeFile(srv.at("site/big.bin"), noise(200000, 10));
  writeFile(srv.at("site/new.txt"), "new");
  writeFile(client.path() + "/big.bin", noise(200000, 11));
  auto ws = srv.open(R"({"sync_path":"site","sync_direction":"download"})");
  ws->sendBinary(framed(sync::toJson(*sync::BuildManifest(client.path()))));
  auto plan = ws->read();
  ASSERT_TRUE(plan);
  EXPECT_EQ(unframed(*plan), R"({"type":"delta_plan","files":["big.bin"]})");
  // A dry run sends nothing more and reads on.
  std::string archive;
  std::optional<std::string> exitText;
  while (auto m = ws->read(20000)) {
    if (m->text) {
      exitText = m->data;
      break;
    }
    archive += m->data;
  }
  ASSERT_TRUE(exitText.has_value());
  EXPECT_EQ(*exitText, R"({"type":"exit"})");
  TempDir out;
  ASSERT_FALSE(sync::UnpackFiles(archive, out.path()));
  // big.bin is not in the archive: it was planned as a delta, and that delta never came.
  EXPECT_EQ(tree(out.path()), std::vector<std::string>{"new.txt"});
  ws->close(1000, "dry run");
}

// A piece of the tar stream whose first four bytes give its own length, around a JSON array, is
// exactly what a client with --delete takes for the delete list; it never goes out whole.
TEST(SyncDownload, NoTarPiecePassesForADeleteList) {
  SyncServer srv(quick());
  // The archive's second piece starts 32768 - 512 bytes into the file's content.
  std::string content(100000, ' ');
  const std::string fake = "[\"victim\"";
  const size_t at = 32768 - 512;
  content[at] = 0;
  content[at + 1] = 0;
  content[at + 2] = 0x7f;
  content[at + 3] = static_cast<char>(0xfc);
  content.replace(at + 4, fake.size(), fake);
  content[at + 32767] = ']';
  writeFile(srv.at("site/trap.bin"), content);
  auto ws = srv.open(R"({"sync_path":"site","sync_direction":"download","sync_delete":true})");
  // The client lists victim, which the server lacks, so the real delete list is ["victim"].
  ws->sendBinary(framed(R"({"entries":[{"p":"victim","s":1,"h":"00","d":420}]})"));
  auto plan = ws->read();
  ASSERT_TRUE(plan);
  std::string archive;
  std::vector<std::string> lists;
  while (auto m = ws->read()) {
    if (m->text) break;
    auto p = sync::DecodeLengthPrefixed(m->data);
    // Every framed, non-empty message whose length matches counts as a list; exactly one must
    // appear, so the trap piece never went out in that form.
    if (p && p->size() + 4 == m->data.size() && !p->empty()) {
      lists.emplace_back(*p);
      continue;
    }
    archive += m->data;
  }
  EXPECT_EQ(lists, std::vector<std::string>{R"(["victim"])"});
  TempDir out;
  ASSERT_FALSE(sync::UnpackFiles(archive, out.path()));
  // The trap bytes still arrive intact through the archive.
  EXPECT_EQ(sync::testing::readFile(out.path() + "/trap.bin"), content);
}

TEST(SyncDownload, MissingFolderIsRefused) {
  SyncServer srv(quick());
  // A download of a folder that does not exist is refused at once, whereas the uploads above run
  // against a folder that does not exist yet.
  auto ws = srv.open(R"({"sync_path":"nope","sync_direction":"download","sync_delete":true})");
  auto reason = refusal(*ws);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, "sync path nope does not exist");
  // The direction is checked against the two allowed values at init.
  auto bad = srv.open(R"({"sync_path":"x","sync_direction":"sideways"})");
  reason = refusal(*bad);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, "invalid sync_direction: sideways (want upload or download)");
}

// The sync worker pauses the channel's reading while its queue is full. A paused channel with
// nothing to write must stay open until reading resumes (nothing but its pending operations used
// to hold it, so pausing dropped the connection).
TEST(ChannelBackPressure, PausedReadingKeepsTheConnection) {
  // On its first message the handler pauses reading and starts a thread that resumes it 300 ms
  // later. On the fifth it replies, so the reply shows that all five got through after the pause.
  struct Pauser : ChannelHandler {
    std::shared_ptr<Channel> ch;
    int count = 0;
    std::thread resume;  // joined by the test while the server still runs
    void onMessage(bool, std::string) override {
      if (++count == 1) {
        ch->setReadPaused(true);
        resume = std::thread([c = ch.get()] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          c->setReadPaused(false);
        });
      }
      if (count == 5) ch->sendText(std::to_string(count));
    }
    void onClosed(uint16_t, std::string) override {}
  };
  TempDir data;
  ServiceOptions so;
  so.dataDir = data.path();
  Service service(so);
  ASSERT_TRUE(service.open());
  Server server(service, ServerOptions{});
  std::shared_ptr<Pauser> made;
  // Every upgrade is accepted and gets a Pauser, which is kept in `made` so the test can join its
  // thread afterwards.
  server.setUpgradeHook([&made](const HttpRequest&) {
    UpgradeDecision d;
    d.make = [&made](std::shared_ptr<Channel> ch) {
      auto h = std::make_shared<Pauser>();
      h->ch = std::move(ch);
      made = h;
      return h;
    };
    return d;
  });
  ASSERT_TRUE(server.start());
  std::thread loop([&] { server.run(); });
  {
    WsClient ws;
    ASSERT_EQ(ws.connect(server.port(), "/any", ""), 101);
    for (int i = 0; i < 5; ++i) ws.sendBinary("m");
    // A connection dropped during the pause would yield no message within the 10 s.
    auto m = ws.read(10000);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, "5");
  }
  // The resume thread is joined and the handler's channel released before the server stops, while
  // the channel can still be reached.
  if (made && made->resume.joinable()) made->resume.join();
  if (made) made->ch.reset();
  server.stop();
  loop.join();
}

}  // namespace
}  // namespace ovra::devserver
