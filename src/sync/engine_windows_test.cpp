// The engine's file operations in their Windows form: real files in a scratch folder, paths on the
// wire with "/", names that Windows would read otherwise refused, and nothing written, patched or
// removed through a junction or symbolic link. wine has no reparse points (it cannot make a
// junction, and CreateSymbolicLinkW makes nothing), so the tests that need one skip there and run
// on a real Windows.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/os.h"
#include "base/win_error.h"
#include "sync/chunker.h"
#include "sync/delta.h"
#include "sync/manifest.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"
#include "sync/tar.h"

namespace ovra::sync {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / fmt::format("ovra-test-{:08x}", static_cast<uint32_t>(rd()));
    fs::create_directories(root_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Paths as the engine takes them: UTF-8.
  std::string path() const { return utf8(root_); }
  // A local path below the folder; `rel` uses "/".
  std::string at(std::string_view rel) const { return utf8(native(rel)); }
  void write(std::string_view rel, std::string_view data) const {
    fs::create_directories(native(rel).parent_path());
    std::ofstream(native(rel), std::ios::binary) << data;
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(native(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(std::string_view rel) const {
    return ::GetFileAttributesW(native(rel).wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::vector<std::string> names(std::string_view rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(rel.empty() ? root_ : native(rel))) {
      out.push_back(utf8(e.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::string utf8(const fs::path& p) { return narrow(p.wstring()); }
  fs::path native(std::string_view rel) const { return (root_ / fs::path(widen(rel))).make_preferred(); }

  fs::path root_;
};

std::string bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>((x >> 16) & 0xFF);
  }
  return out;
}

// A junction at `link` to the folder `target` (no privilege needed on Windows), or false where
// the system cannot make one that shows as a reparse point.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(widen(link).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring sub = L"\\??\\" + widen(target);
  std::vector<unsigned char> buf(8 + 8 + (sub.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<unsigned char>(v);
    buf[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);                  // ReparseDataLength
  put16(8, 0);                               // SubstituteNameOffset
  put16(10, sub.size() * sizeof(wchar_t));   // SubstituteNameLength
  put16(12, (sub.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, 0);                              // PrintNameLength
  std::memcpy(buf.data() + 16, sub.data(), sub.size() * sizeof(wchar_t));
  DWORD ret = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                    nullptr, 0, &ret, nullptr);
  ::CloseHandle(h);
  const DWORD attrs = ::GetFileAttributesW(widen(link).c_str());
  return ok && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeFileSymlink(const std::string& link, const std::string& target) {
  if (!::CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  const DWORD attrs = ::GetFileAttributesW(widen(link).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string packed(const std::string& base, const std::vector<std::string>& files) {
  std::string out;
  Error e = PackFiles(out, base, files);
  EXPECT_FALSE(e) << e.message();
  return out;
}

TEST(WindowsEngine, ManifestUsesSlashesAndWalkOrder) {
  Scratch d;
  d.write("a.txt", "hello");
  d.write("a/x", "");
  d.write("b/c/deep.bin", bytes(3000, 7));
  auto m = BuildManifest(d.path());
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> paths;
  for (const auto& e : m->Entries) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/x", "a.txt", "b", "b/c", "b/c/deep.bin"}));
  const FileEntry& deep = m->Entries[5];
  EXPECT_EQ(deep.Size, 3000);
  auto h = hashFile(d.at("b/c/deep.bin"));
  ASSERT_TRUE(h);
  EXPECT_EQ(deep.Hash, *h);
  EXPECT_EQ(deep.Mode, 0666u);  // Windows keeps no permission bits: writable means 0666
  EXPECT_TRUE(m->Entries[0].IsDir);
  EXPECT_EQ(m->Entries[0].Mode, mode::Dir | 0777);
  EXPECT_EQ(m->Entries[2].Hash, "324dcf027dd4a30a932c441f365a25e86b173defa4b8e58948253471b81b72cf");
}

TEST(WindowsEngine, PackAndUnpackRoundTrip) {
  Scratch src, dst;
  src.write("top.txt", "top");
  src.write("sub/inner/file.bin", bytes(70000, 3));
  src.write("empty", "");
  src.write("caf\u00e9/na\u00efve.txt", "accents");  // a pax header carries the UTF-8 name
  const std::string tar = packed(src.path(), {"caf\u00e9/na\u00efve.txt", "empty", "sub", "sub/inner/file.bin", "top.txt"});
  // Entry names travel with "/" whatever the local separator.
  EXPECT_NE(tar.find("sub/inner/file.bin"), std::string::npos);
  EXPECT_EQ(tar.find("sub\\inner"), std::string::npos);

  ASSERT_FALSE(UnpackFiles(tar, dst.path()));
  EXPECT_EQ(dst.read("top.txt"), "top");
  EXPECT_EQ(dst.read("sub/inner/file.bin"), bytes(70000, 3));
  EXPECT_EQ(dst.read("empty"), "");
  EXPECT_EQ(dst.read("caf\u00e9/na\u00efve.txt"), "accents");
  EXPECT_EQ(dst.names("caf\u00e9"), (std::vector<std::string>{"na\u00efve.txt"}));

  // Atomic extraction replaces an existing file and leaves no temporary file behind.
  dst.write("top.txt", "old content that is longer");
  size_t at = 0;
  ByteReader r = [&](char* buf, size_t cap) -> Result<size_t> {
    const size_t n = std::min(cap, tar.size() - at);
    std::memcpy(buf, tar.data() + at, n);
    at += n;
    return n;
  };
  UnpackOptions opts;
  opts.atomic = true;
  ASSERT_FALSE(UnpackFiles(r, dst.path(), opts));
  EXPECT_EQ(dst.read("top.txt"), "top");
  EXPECT_EQ(dst.names(), (std::vector<std::string>{"caf\u00e9", "empty", "sub", "top.txt"}));
}

TEST(WindowsEngine, RefusesNamesWindowsReadsOtherwise) {
  Scratch d;
  d.write("keep.txt", "keep");
  const char* names[] = {"a\\b.txt", "c:x", "x/file.txt:stream", "nul.txt", "CON", "dir/aux",
                         "trailing.", "blank ", "//server/share/x", "../x"};
  for (const char* name : names) {
    std::string tar;
    // A hand-made ustar header: the engine's writer would never put these names in.
    char h[512] = {};
    std::memcpy(h, name, std::strlen(name));
    std::memcpy(h + 100, "0000644", 7);
    std::memcpy(h + 108, "0000000", 7);
    std::memcpy(h + 116, "0000000", 7);
    std::memcpy(h + 124, "00000000004", 11);
    std::memcpy(h + 136, "00000000000", 11);
    h[156] = '0';
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar.append("evil");
    tar.append(508, '\0');
    tar.append(1024, '\0');
    Error e = UnpackFiles(tar, d.path());
    EXPECT_EQ(e.message(), fmt::format("invalid tar path: {}", name));
    EXPECT_EQ(DeleteFiles(d.path(), {name}).message(), fmt::format("invalid delete path: {}", name));
    EXPECT_EQ(ApplyDeltaBeneath(d.path(), name, "").message(), fmt::format("invalid delta path: {}", name));
  }
  EXPECT_EQ(d.names(), (std::vector<std::string>{"keep.txt"}));
}

TEST(WindowsEngine, ElementsAreOpenedOneAtATime) {
  Scratch d;
  d.write("a/b.txt", "b");
  auto dir = openDirPath(d.path());
  ASSERT_TRUE(dir);
  // A name that the system would read as a path of its own is refused before it is opened.
  for (const char* name : {"a\\b.txt", "a/b.txt", "..", ".", "c:x", ""}) {
    errno = 0;
    EXPECT_EQ(openAt(dir->get(), name, openflag::Read), -1) << name;
    EXPECT_EQ(errno, EINVAL) << name;
    FileInfo fi;
    EXPECT_EQ(statAt(dir->get(), name, false, fi), EINVAL) << name;
  }
  FileInfo fi;
  ASSERT_EQ(statAt(dir->get(), "a", false, fi), 0);
  EXPECT_TRUE(fi.isDir());
  EXPECT_EQ(statAt(dir->get(), "missing", false, fi), ENOENT);
  EXPECT_EQ(mkdirAt(dir->get(), "a", 0755), EEXIST);
  EXPECT_EQ(unlinkAt(dir->get(), "a"), EISDIR);
}

TEST(WindowsEngine, DeleteFilesRemovesTreesLastFirst) {
  Scratch d;
  d.write("a/x", "x");
  d.write("a/deep/er/y", "y");
  d.write("b.txt", "b");
  d.write("stay.txt", "s");
  ASSERT_FALSE(DeleteFiles(d.path(), {"a", "a/x", "b.txt", "gone"}));
  EXPECT_EQ(d.names(), (std::vector<std::string>{"stay.txt"}));
}

TEST(WindowsEngine, DeltaPatchesInPlaceThroughHandles) {
  Scratch local, remote;
  const std::string oldData = bytes(300000, 11);
  std::string newData = oldData;
  newData.replace(150000, 10, "0123456789");
  newData += "tail";
  local.write("dir/big.bin", oldData);
  remote.write("big.bin", newData);
  auto sums = ChunkFileBeneath(local.path(), "dir/big.bin");
  ASSERT_TRUE(sums) << sums.error().message();
  auto delta = ComputeDelta(remote.at("big.bin"), *sums);
  ASSERT_TRUE(delta) << delta.error().message();
  EXPECT_LT(delta->size(), newData.size() / 2);  // most of it is copied from the old file
  ASSERT_FALSE(ApplyDeltaBeneath(local.path(), "dir/big.bin", *delta));
  EXPECT_EQ(local.read("dir/big.bin"), newData);
  EXPECT_EQ(local.names("dir"), (std::vector<std::string>{"big.bin"}));
  // A COPY past the old file's end fails and leaves the file as it was.
  std::string bad;
  appendCopyOp(bad, 10000000, 10);
  Error e = ApplyDeltaBeneath(local.path(), "dir/big.bin", bad);
  EXPECT_EQ(e.message(), "read old file at 10000000: EOF");
  EXPECT_EQ(local.read("dir/big.bin"), newData);
  EXPECT_EQ(local.names("dir"), (std::vector<std::string>{"big.bin"}));
}

TEST(WindowsEngine, ScratchFileIsGoneWhenClosed) {
  Scratch d;
  int fd = openScratch(d.path());
  ASSERT_GE(fd, 0);
  Fd f(fd);
  ASSERT_FALSE(writeAll(f.get(), "spooled bytes", "spool"));
  ASSERT_EQ(seekTo(f.get(), 0, false), 0);
  char buf[32] = {};
  auto n = readSome(f.get(), buf, sizeof buf, "spool");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "spooled bytes");
  f.reset();
  EXPECT_TRUE(d.names().empty());
}

TEST(WindowsEngine, JunctionBelowBaseIsNeverPassed) {
  Scratch d, outside;
  outside.write("victim.txt", "outside");
  if (!makeJunction(d.at("junc"), outside.path())) {
    GTEST_SKIP() << "this system cannot make a junction (wine has no reparse points)";
  }
  // Extraction through it is refused, naming it.
  const std::string tar = [] {
    Scratch s;
    s.write("junc/victim.txt", "evil");
    std::string out;
    EXPECT_FALSE(PackFiles(out, s.path(), {"junc/victim.txt"}));
    return out;
  }();
  Error e = UnpackFiles(tar, d.path());
  EXPECT_TRUE(isError(e, ErrSymlinkInPath)) << e.message();
  // A delta or a chunking through it is refused.
  EXPECT_TRUE(isError(ApplyDeltaBeneath(d.path(), "junc/victim.txt", ""), ErrSymlinkInPath));
  EXPECT_FALSE(ChunkFileBeneath(d.path(), "junc/victim.txt"));
  // The manifest lists it as a link and does not descend.
  auto m = BuildManifest(d.path());
  ASSERT_TRUE(m);
  for (const auto& entry : m->Entries) EXPECT_NE(entry.Path, "junc/victim.txt");
  // Deleting it removes the junction, not what it leads to.
  ASSERT_FALSE(DeleteFiles(d.path(), {"junc"}));
  EXPECT_FALSE(d.exists("junc"));
  EXPECT_EQ(outside.read("victim.txt"), "outside");
}

TEST(WindowsEngine, FileSymlinkIsReplacedNotWrittenThrough) {
  Scratch d, outside;
  outside.write("victim.txt", "outside");
  if (!makeFileSymlink(d.at("link.txt"), outside.at("victim.txt"))) {
    GTEST_SKIP() << "this system cannot make a symbolic link (no privilege or developer mode; wine "
                    "makes none)";
  }
  Scratch s;
  s.write("link.txt", "new");
  const std::string tar = packed(s.path(), {"link.txt"});
  ASSERT_FALSE(UnpackFiles(tar, d.path()));
  EXPECT_EQ(d.read("link.txt"), "new");
  EXPECT_EQ(outside.read("victim.txt"), "outside");
  // A link in the tree is sent as the file it leads to, its mode marked as a link.
  ASSERT_TRUE(makeFileSymlink(d.at("again.txt"), outside.at("victim.txt")));
  auto m = BuildManifest(d.path());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Entries.size(), 2u);
  EXPECT_EQ(m->Entries[0].Path, "again.txt");
  EXPECT_NE(m->Entries[0].Mode & mode::Symlink, 0u);
  EXPECT_EQ(m->Entries[0].Size, 7);
}

}  // namespace
}  // namespace ovra::sync
