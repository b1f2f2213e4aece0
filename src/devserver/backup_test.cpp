// Snapshots, backup and restore over the shell channel, against a devserver in-process.
#include "devserver/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/fsutil.h"
#include "devserver/test_client.h"
#include "sync/backup_file.h"
#include "sync/gzip.h"

namespace ovra::devserver {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates any missing parent folders first, so tests can write deep paths such as a/deep/c.bin in
// one call.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Parsed {
  sync::backupManifest manifest;
  // Each value records the entry's kind together with what is compared for it, so one map equality
  // checks names, kinds, contents and link targets at once.
  std::map<std::string, std::string> entries;  // tar name -> "file:<content>", "dir", "link:<target>"
};

// Splits a backup file and reads its stream with an independent tar reader.
Parsed parse(const std::string& file) {
  Parsed p;
  const auto* u = reinterpret_cast<const unsigned char*>(file.data());
  // The first four bytes are a big-endian manifest length: bytes 00 00 01 2C give 300, so the
  // manifest is bytes 4 to 303 and the gzip tar stream starts at byte 304.
  const uint32_t len = (static_cast<uint32_t>(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
  auto m = sync::parseBackupManifest(file.substr(4, len));
  EXPECT_TRUE(m.has_value());
  if (m) p.manifest = *m;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  const std::string stream = file.substr(4 + len);
  EXPECT_EQ(archive_read_open_memory(a, stream.data(), stream.size()), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    // Tar may store folder names with a trailing slash; dropping it makes "a/" and "a" the same
    // key as in the manifest.
    if (name.back() == '/') name.pop_back();
    if (archive_entry_filetype(e) == AE_IFDIR) {
      p.entries[name] = "dir";
    } else if (archive_entry_filetype(e) == AE_IFLNK) {
      p.entries[name] = std::string("link:") + archive_entry_symlink(e);
    } else {
      std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
      archive_read_data(a, content.data(), content.size());
      p.entries[name] = "file:" + content;
    }
  }
  archive_read_free(a);
  return p;
}

// Builds one of each kind the snapshot keeps (file, folder, empty folder, relative link) plus a
// FIFO, which must not appear in either the stream or the manifest.
TEST(Snapshot, ListsEveryEntryItWritesAndLeavesOtherKindsOut) {
  TempDir tmp;
  const std::string root = tmp.path() + "/root";
  put(root + "/b.txt", "bee");
  put(root + "/a/deep/c.bin", std::string(100000, 'c'));
  fs::create_directories(root + "/empty");
  fs::create_symlink("../b.txt", root + "/a/to-b");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  // An unusual mode makes it possible to check that the manifest records the file's own permission
  // bits.
  ASSERT_EQ(::chmod((root + "/b.txt").c_str(), 0751), 0);
  std::atomic<bool> cancel{false};
  auto path = createSnapshot(root, tmp.path() + "/snaps", "vm1", "first", cancel);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, tmp.path() + "/snaps/first.bak");
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The backup file itself is written owner-only, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Parsed p = parse(slurp(*path));
  const std::map<std::string, std::string> want = {
      {"a", "dir"},
      {"a/deep", "dir"},
      {"a/deep/c.bin", "file:" + std::string(100000, 'c')},
      {"a/to-b", "link:../b.txt"},
      {"b.txt", "file:bee"},
      {"empty", "dir"},
  };
  EXPECT_EQ(p.entries, want);
  const auto& m = p.manifest;
  EXPECT_EQ(m.Snapshot, "first");
  EXPECT_EQ(m.Pool, "devserver");
  ASSERT_TRUE(m.Datasets.has_value());
  EXPECT_EQ(*m.Datasets, std::vector<std::string>{"devserver/vms/vm1"});
  ASSERT_TRUE(m.Files.has_value());
  std::vector<std::string> listed;
  for (const auto& f : *m.Files) {
    listed.push_back(f.Path);
    EXPECT_EQ(f.IsDir, want.at(f.Path) == "dir") << f.Path;
    if (f.Path == "b.txt") {
      EXPECT_EQ(f.Size, 3);
      EXPECT_EQ(f.Mode, static_cast<uint32_t>(S_IFREG | 0751));
    }
    if (f.Path == "a/to-b") {
      EXPECT_TRUE(S_ISLNK(f.Mode));
    }
  }
  // Depth first, names in byte order, each folder before what it holds.
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "a/deep", "a/deep/c.bin", "a/to-b", "b.txt", "empty"}));
  // Counts the non-folder entries c.bin, b.txt and to-b; the FIFO is not counted.
  EXPECT_EQ(m.TotalFiles, 3);
  // A link's size is its target's length, so "../b.txt" adds 8 to the 100000 and 3 bytes of the
  // two files.
  EXPECT_EQ(m.TotalSize, 100000 + 3 + 8);

  // A second snapshot of the same name is refused rather than overwriting the first.
  EXPECT_FALSE(createSnapshot(root, tmp.path() + "/snaps", "vm1", "first", cancel).has_value());
  // With cancel already set the call must fail, and the listing below checks that it left no
  // partial second.bak behind.
  cancel = true;
  EXPECT_FALSE(createSnapshot(root, tmp.path() + "/snaps", "vm1", "second", cancel).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path() + "/snaps")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"first.bak"});
}

class BackupChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh server whose data folder lives in the temporary folder, so ovra
    // folders can be inspected directly on disk.
    srv = std::make_unique<DevServer>(tmp.path() + "/data");
    token = srv->login();
    ASSERT_EQ(httpRequest(srv->port(), "POST", "/api/v1/vms", token, std::string("{\"name\":\"web1\"}")).status, 201);
    root = tmp.path() + "/data/vms/web1/root";
    // At 200003 bytes this file is far larger than one 32768-byte piece, so a backup must arrive
    // in several binary messages.
    put(root + "/data.bin", std::string(200000, 'x') + "end");
    put(root + "/etc/conf", "setting=1\n");
  }

  std::unique_ptr<WsClient> dial() {
    auto ws = std::make_unique<WsClient>();
    EXPECT_EQ(ws->connect(srv->port(), "/api/v1/vms/web1/shell", token), 101);
    return ws;
  }

  struct Result {
    std::string data;
    std::vector<std::string> texts;
    size_t largest = 0;
    uint16_t close = 0;
  };
  // Reads until the server closes: text messages are collected as error replies, binary ones are
  // appended as the stream, and the largest piece is kept to check the size bound.
  Result backup(const std::string& init) {
    auto ws = dial();
    ws->sendText(init);
    Result r;
    while (auto m = ws->read()) {
      if (m->text) {
        r.texts.push_back(m->data);
      } else {
        r.largest = std::max(r.largest, m->data.size());
        r.data += m->data;
      }
    }
    r.close = ws->closeCode();
    return r;
  }

  // The test treats entries starting with '.' in the ovra's folder as restore leftovers that must
  // be gone once a transfer has ended.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path() + "/data/vms/web1")) {
      if (e.path().filename().string().front() == '.') out.push_back(e.path().filename());
    }
    return out;
  }
  void waitNoLeftovers() {
    // An aborted restore cleans up on its own thread after the close, so this polls up to 100
    // times 50 ms, about 5 s, before failing.
    for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  TempDir tmp;
  std::unique_ptr<DevServer> srv;
  std::string token;
  std::string root;
};

TEST_F(BackupChannel, NewSnapshotsArriveInPiecesAndNamedOnesAgainByteForByte) {
  Result first = backup(R"({"backup":true})");
  EXPECT_EQ(first.close, 1000);
  EXPECT_EQ(first.texts, std::vector<std::string>{});
  // The stream is sent in pieces of at most 32768 bytes, never as one message.
  EXPECT_LE(first.largest, 32768u);
  const Parsed p = parse(first.data);
  EXPECT_EQ(p.entries.at("data.bin"), "file:" + std::string(200000, 'x') + "end");
  const std::string name = p.manifest.Snapshot;
  // A new snapshot is kept under the ovra's snapshots folder with exactly the bytes that were
  // sent.
  EXPECT_EQ(slurp(tmp.path() + "/data/vms/web1/snapshots/" + name + ".bak"), first.data);

  // Changing the folder before naming the snapshot again shows that the repeat is read from the
  // kept file and not made anew.
  put(root + "/etc/conf", "setting=2\n");
  Result again = backup(R"({"backup":true,"backup_snapshot":")" + name + R"("})");
  EXPECT_EQ(again.close, 1000);
  EXPECT_EQ(again.data, first.data);

  Result missing = backup(R"({"backup":true,"backup_snapshot":"nope"})");
  EXPECT_EQ(missing.data, "");
  EXPECT_EQ(missing.texts, std::vector<std::string>{R"({"error":"snapshot \"nope\" not found"})"});
  // A snapshot name that is not a string is refused with an error text and no stream.
  Result bad = backup(R"({"backup":true,"backup_snapshot":7})");
  EXPECT_EQ(bad.texts, std::vector<std::string>{R"({"error":"invalid backup_snapshot"})"});
}

TEST_F(BackupChannel, RestoreSwapsOnlyAfterTheNormalClosure) {
  const std::string saved = backup(R"({"backup":true})").data;
  put(root + "/etc/conf", "changed\n");
  put(root + "/new.txt", "new");
  // After these edits the folder differs from the backup in three ways, each checked after the
  // restores.
  fs::remove(root + "/data.bin");

  // Everything sent, but the channel ends abnormally: nothing changes.
  for (uint16_t code : {1001, 1011}) {
    auto ws = dial();
    ws->sendText(R"({"restore":true})");
    for (size_t off = 0; off < saved.size(); off += 32768) ws->sendBinary(saved.substr(off, 32768));
    ws->close(code, "gone");
    waitNoLeftovers();
    EXPECT_EQ(slurp(root + "/etc/conf"), "changed\n");
    EXPECT_TRUE(fs::exists(root + "/new.txt"));
  }

  // The normal closure: by the time the service has answered it, the folder is the backup's.
  auto ws = dial();
  ws->sendText(R"({"restore":true})");
  for (size_t off = 0; off < saved.size(); off += 32768) ws->sendBinary(saved.substr(off, 32768));
  ws->close(1000, "done");
  // Unlike the aborted cases there is no polling here: the swap must already be visible when close
  // returns.
  EXPECT_EQ(slurp(root + "/etc/conf"), "setting=1\n");
  EXPECT_EQ(slurp(root + "/data.bin"), std::string(200000, 'x') + "end");
  EXPECT_FALSE(fs::exists(root + "/new.txt"));
  waitNoLeftovers();
}

// A consumer that holds the channel back still gets everything the peer sent before its close,
// and before the close: for a restore that is the tail of the data.
TEST(ChannelEnd, HeldMessagesComeBeforeTheClose) {
  struct Probe : ChannelHandler {
    explicit Probe(std::shared_ptr<Channel> c) : ch(std::move(c)) {}
    void onMessage(bool, std::string data) override {
      std::lock_guard l(mu);
      events.push_back(data);
      // Pausing after the first message stands in for a busy restore worker; the rest must still
      // come in order and before onClosed.
      if (events.size() == 1) ch->setReadPaused(true);
    }
    void onClosed(uint16_t code, std::string reason) override {
      std::lock_guard l(mu);
      events.push_back("closed " + std::to_string(code) + " " + reason);
    }
    std::shared_ptr<Channel> ch;
    std::mutex mu;
    std::vector<std::string> events;
  };
  TempDir tmp;
  DevServer srv(tmp.path() + "/data");
  const std::string token = srv.login();
  ASSERT_EQ(httpRequest(srv.port(), "POST", "/api/v1/vms", token, std::string("{\"name\":\"web1\"}")).status, 201);
  std::mutex made;
  std::shared_ptr<Probe> probe;
  // Registers a "probe" request so that {"probe":true} on the shell channel creates this handler
  // instead of a backup or restore.
  srv.terminals().addRequest("probe", [&](const std::string&, const ojson&, std::shared_ptr<Channel> ch) {
    std::lock_guard l(made);
    probe = std::make_shared<Probe>(ch);
    return probe;
  });
  WsClient ws;
  ASSERT_EQ(ws.connect(srv.port(), "/api/v1/vms/web1/shell", token), 101);
  ws.sendText(R"({"probe":true})");
  for (const char* m : {"one", "two", "three"}) ws.sendBinary(m);
  ws.close(1000, "done");
  // The handler is created on a server thread, so the pointer is read under the same mutex that
  // guarded its assignment.
  std::lock_guard m(made);
  ASSERT_TRUE(probe);
  std::lock_guard l(probe->mu);
  EXPECT_EQ(probe->events, (std::vector<std::string>{"one", "two", "three", "closed 1000 done"}));
}

}  // namespace
}  // namespace ovra::devserver
