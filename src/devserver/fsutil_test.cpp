/*
 * Exercises the file helpers on real folders in a temporary directory. Table tests fix which names
 * validName accepts and how splitInnerPath splits or refuses paths. The Beneath fixture writes
 * through splitInnerPath and writeFileBeneath into a root folder, with a sibling outside folder
 * that shows any write escaping through a link. The last tests check that removeTree keeps a
 * linked folder's contents, that treeSize skips links, and that copyTree keeps modes and link
 * targets.
 */
#include "devserver/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "devserver/test_client.h"

namespace ovra::devserver {
namespace {

TEST(ValidName, AcceptsOnlyTheSafeCharset) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"web1", true},        {"a.b_c-d", true},     {"A9", true},
      {"", false},           {".", false},          {"..", false},
      {".hidden", false},    {"-rf", false},        {"a/b", false},
      {"a\\b", false},       {"a b", false},        {"a%2Fb", false},
      {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
      {std::string("a\0b", 3), false}, {"caf\xc3\xa9", false},
  };
  // quote() keeps names with NUL or non-ASCII bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(validName(c.name), c.ok) << quote(c.name);
}

TEST(SplitInnerPath, DropsRootAndDotsAndRefusesParent) {
  struct Case {
    std::string path;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {"a.txt", {"a.txt"}},
      {"/etc/motd", {"etc", "motd"}},
      {"//a//./b/", {"a", "b"}},
      {".claude/.credentials.json", {".claude", ".credentials.json"}},
      {"..", {}},
      {"../escape", {}},
      {"a/../../escape", {}},
      {"a/..", {}},
      {"/", {}},
      {"", {}},
      {".", {}},
      {std::string("a\0b", 3), {}},
      {std::string(256, 'x'), {}},
  };
  for (const auto& c : cases) {
    auto r = splitInnerPath(c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << quote(c.path);
    } else {
      // ASSERT stops this case before *r is dereferenced when an accepted path was refused.
      ASSERT_TRUE(r) << quote(c.path) << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << quote(c.path);
    }
  }
}

class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    // root is where the client writes; outside is a sibling that no write may reach.
    root = tmp.path() + "/root";
    outside = tmp.path() + "/outside";
    // mkdirAll returns an Error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(mkdirAll(root, 0755));
    ASSERT_FALSE(mkdirAll(outside, 0755));
    rootfd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(rootfd);
  }
  // A write takes the same route as a client request: a refused path fails here without touching
  // the disk.
  Result<void> write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    auto parts = splitInnerPath(path);
    if (!parts) return fail(parts.error());
    return writeFileBeneath(rootfd.get(), *parts, data, mode);
  }
  TempDir tmp;
  std::string root, outside;
  Fd rootfd;
};

TEST_F(Beneath, WritesNestedFileWithExactMode) {
  ASSERT_TRUE(write("/deep/er/file.sh", "#!/bin/sh\n", 0750));
  auto got = readFile(root + "/deep/er/file.sh");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(::stat((root + "/deep/er/file.sh").c_str(), &st), 0);
  // Exactly 0750 shows that the mode is not reduced by the umask.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Replacing keeps no temporary files behind.
  ASSERT_TRUE(write("/deep/er/file.sh", "two", 0600));
  EXPECT_EQ(*readFile(root + "/deep/er/file.sh"), "two");
  ASSERT_EQ(::stat((root + "/deep/er/file.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root + "/deep/er")) {
    (void)e;
    ++entries;
  }
  // One entry means each write's temporary was renamed onto file.sh and none were left behind.
  EXPECT_EQ(entries, 1);
}

TEST_F(Beneath, RefusesSymlinkedFolderAndFile) {
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/target").c_str(), (root + "/flink").c_str()), 0);
  // A link as an inner component makes the write fail, and nothing appears in outside.
  EXPECT_FALSE(write("link/pwned", "x"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/pwned"));
  // A link as the last component is replaced by a file, never written through.
  ASSERT_TRUE(write("flink", "y"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/target"));
  EXPECT_FALSE(std::filesystem::is_symlink(root + "/flink"));
  EXPECT_EQ(*readFile(root + "/flink"), "y");
}

TEST_F(Beneath, ReplacesHardLinkInsteadOfWritingThrough) {
  // outside/secret and root/hl will share one inode; writing hl through a rename gives it a new
  // inode, so secret keeps "original".
  ASSERT_TRUE(writeFileAtomic(outside + "/secret", "original", 0644));
  ASSERT_EQ(::link((outside + "/secret").c_str(), (root + "/hl").c_str()), 0);
  ASSERT_TRUE(write("hl", "changed"));
  EXPECT_EQ(*readFile(outside + "/secret"), "original");
  EXPECT_EQ(*readFile(root + "/hl"), "changed");
}

TEST_F(Beneath, RefusesFolderAsTargetAndFileAsFolder) {
  ASSERT_FALSE(mkdirAll(root + "/dir", 0755));
  // A folder as the target is refused, and so is a plain file used as a folder.
  EXPECT_FALSE(write("dir", "x"));
  ASSERT_TRUE(write("plain", "x"));
  EXPECT_FALSE(write("plain/below", "x"));
}

TEST(RemoveTree, DoesNotFollowLinksAndHandlesLockedFolders) {
  TempDir tmp;
  std::string victim = tmp.path() + "/keep";
  std::string tree = tmp.path() + "/tree";
  ASSERT_FALSE(mkdirAll(victim, 0755));
  ASSERT_TRUE(writeFileAtomic(victim + "/file", "keep me", 0644));
  ASSERT_FALSE(mkdirAll(tree + "/a/b", 0755));
  ASSERT_TRUE(writeFileAtomic(tree + "/a/b/f", "x", 0644));
  ASSERT_EQ(::symlink(victim.c_str(), (tree + "/a/link").c_str()), 0);
  // With mode 0, a/b cannot be listed until removeTree sets 0700 on it.
  ASSERT_EQ(::chmod((tree + "/a/b").c_str(), 0), 0);
  ASSERT_TRUE(removeTree(tree));
  EXPECT_FALSE(std::filesystem::exists(tree));
  // a/link points at victim; removal unlinks only the link, so victim/file survives.
  EXPECT_EQ(*readFile(victim + "/file"), "keep me");
  EXPECT_TRUE(removeTree(tree)) << "a missing tree is no error";
}

TEST(TreeSize, CountsRegularFilesOnly) {
  TempDir tmp;
  std::string t = tmp.path() + "/img";
  ASSERT_FALSE(mkdirAll(t + "/sub", 0755));
  ASSERT_TRUE(writeFileAtomic(t + "/a", std::string(1000, 'a'), 0644));
  ASSERT_TRUE(writeFileAtomic(t + "/sub/b", std::string(24, 'b'), 0644));
  ASSERT_TRUE(writeFileAtomic(tmp.path() + "/big", std::string(5000, 'c'), 0644));
  ASSERT_EQ(::symlink((tmp.path() + "/big").c_str(), (t + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (t + "/dirlink").c_str()), 0);
  // 1000 + 24 = 1024; the 5000-byte file and the dirlink target are reached only through links and
  // are not counted.
  EXPECT_EQ(treeSize(t), 1024);
}

TEST(CopyTree, CopiesFilesModesAndLinks) {
  TempDir tmp;
  std::string a = tmp.path() + "/a", b = tmp.path() + "/b";
  ASSERT_FALSE(mkdirAll(a + "/etc", 0755));
  ASSERT_TRUE(writeFileAtomic(a + "/etc/run", "#!/bin/sh\n", 0755));
  // The absolute target is copied as written, never resolved or read.
  ASSERT_EQ(::symlink("/etc/passwd", (a + "/pw").c_str()), 0);
  ASSERT_TRUE(copyTree(a, b));
  EXPECT_EQ(*readFile(b + "/etc/run"), "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(::stat((b + "/etc/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_symlink(b + "/pw"));
  EXPECT_EQ(std::filesystem::read_symlink(b + "/pw"), "/etc/passwd");
}

}  // namespace
}  // namespace ovra::devserver
