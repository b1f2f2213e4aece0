/*
 * Tests for the manifest builder, the mode-bit mapping, the file hash, the diff that sorts paths
 * into small transfers, delta transfers and deletions, and the JSON form exchanged with the peer.
 * Each BuildManifest test lays out a tree in a TempDir, builds the manifest from its root, and
 * checks entry order, fields and JSON text. The diff and JSON tests build Manifest values by hand
 * through the file and dir helpers. Parsing is checked on what toJson writes (a round trip) and on
 * hand-written peer input, including malformed and deeply nested documents.
 */
#include "sync/manifest.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sync/test_util.h"
#include "sync/wire_json.h"

namespace ovra::sync {
namespace {

using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Paths in manifest order, so a test can check the order BuildManifest produced and not only the
// set.
std::vector<std::string> pathsOf(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& e : m.Entries) out.push_back(e.Path);
  return out;
}

// Linear search that returns the first entry with this path, or nullptr so that callers can
// ASSERT_NE before dereferencing.
const FileEntry* find(const Manifest& m, std::string_view path) {
  for (const auto& e : m.Entries) {
    if (e.Path == path) return &e;
  }
  return nullptr;
}

TEST(ModeBits, FromStat) {
  struct Case {
    unsigned st;
    uint32_t want;
  };
  // Expected values keep the 0777 permission bits and add one flag for each file type and for each
  // of set-user-id, set-group-id and sticky. A regular file adds no type flag, so S_IFREG | 0644
  // gives plain 0644, which is 420.
  const Case cases[] = {
      {S_IFREG | 0644, 420},
      {S_IFDIR | 0755, 0x800001ED},
      {S_IFLNK | 0777, (1u << 27) | 0777},
      {S_IFREG | S_ISUID | S_ISGID | 0755, (1u << 23) | (1u << 22) | 0755},
      {S_IFDIR | S_ISVTX | 0777, (1u << 31) | (1u << 20) | 0777},
      {S_IFIFO | 0600, (1u << 25) | 0600},
      {S_IFSOCK | 0755, (1u << 24) | 0755},
      {S_IFCHR | 0666, (1u << 26) | (1u << 21) | 0666},
      {S_IFBLK | 0660, (1u << 26) | 0660},
  };
  // The stat mode is printed in octal on failure, so the failing case reads as it is written in
  // the table.
  for (const auto& c : cases) EXPECT_EQ(modeFromStat(c.st), c.want) << std::oct << c.st;
}

TEST(BuildManifest, EmptyFolderIsNull) {
  TempDir d;
  auto m = BuildManifest(d.path());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Entries.empty());
  // An empty folder writes its entry list as null rather than as an empty array.
  EXPECT_EQ(toJson(*m), R"({"entries":null})");
}

TEST(BuildManifest, WalkOrderEntriesAndJson) {
  TempDir d;
  testing::makeDirs(d / "root/a", 0755);
  testing::writeFile(d / "root/a/x", "xx", 0600);
  testing::writeFile(d / "root/a.txt", "hello", 0644);
  testing::makeDirs(d / "root/B", 0700);  // upper case sorts first in byte order
  auto m = BuildManifest(d / "root");
  ASSERT_TRUE(m) << m.error().message();
  // Names sort by byte within each folder, and a folder's contents follow it at once. a/x comes
  // before a.txt although '/' sorts after '.', so the order is a walk, not a sort of full paths.
  EXPECT_EQ(pathsOf(*m), (std::vector<std::string>{"B", "a", "a/x", "a.txt"}));

  const FileEntry* txt = find(*m, "a.txt");
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(txt->Size, 5);
  EXPECT_EQ(txt->Mode, 420u);
  EXPECT_FALSE(txt->IsDir);
  EXPECT_EQ(txt->Hash, testing::b2sumOf("hello"));
  const FileEntry* a = find(*m, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsDir);
  // A folder's mode is the same value the ModeBits table expects for a 0755 folder, and the folder
  // carries no hash.
  EXPECT_EQ(a->Mode, 2147484141u);
  EXPECT_TRUE(a->Hash.empty());

  struct stat st;
  ASSERT_EQ(::stat((d / "root/a").c_str(), &st), 0);
  const std::string json = toJson(*m);
  // The folder's size is whatever stat reports, so the expected text is built from a fresh stat.
  // The key order p, s, d, i and the absence of h for an empty hash are part of the expected form.
  EXPECT_NE(json.find(fmt::format(R"({{"p":"a","s":{},"d":2147484141,"i":true}})", st.st_size)),
            std::string::npos)
      << json;
  // A regular file writes h between s and d and has no i key.
  EXPECT_NE(json.find(R"({"p":"a.txt","s":5,"h":")" + txt->Hash + R"(","d":420})"),
            std::string::npos)
      << json;
  // Parsing the emitted text gives back an equal manifest, so the keys left out by the writer come
  // back as their defaults.
  auto back = parseManifest(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *m);
}

TEST(BuildManifest, LinksToFilesStandForTheFileOthersAreSkippedWithAWarning) {
  TempDir d;
  testing::makeDirs(d / "root/dir");
  testing::writeFile(d / "root/dir/t.txt", "target!");
  testing::writeFile(d / "outside.txt", "elsewhere");
  testing::symlinkTo("dir/t.txt", d / "root/file-link");
  testing::symlinkTo(d / "outside.txt", d / "root/far-link");
  testing::symlinkTo("dir", d / "root/dir-link");
  testing::symlinkTo("missing", d / "root/dangling");
  testing::symlinkTo("loop", d / "root/loop");

  CaptureStderr();
  auto m = BuildManifest(d / "root");
  const std::string warnings = GetCapturedStderr();
  ASSERT_TRUE(m) << m.error().message();
  // Links to files are listed under the link's own name, including one whose target lies outside
  // the root. Links to folders, dangling links and a self-referring link are left out.
  EXPECT_EQ(pathsOf(*m),
            (std::vector<std::string>{"dir", "dir/t.txt", "far-link", "file-link"}));
  // Each skipped link gets one warning on stderr, in name order, and the build still succeeds.
  EXPECT_EQ(warnings,
            "Warning: skipping symbolic link dangling\n"
            "Warning: skipping symbolic link dir-link\n"
            "Warning: skipping symbolic link loop\n");

  const FileEntry* link = find(*m, "file-link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Size, 7);
  EXPECT_EQ(link->Hash, testing::b2sumOf("target!"));
  // A file link keeps the link's type flag and 0777 but reports the size and hash of its target's
  // content.
  EXPECT_EQ(link->Mode, (1u << 27) | 0777);
  EXPECT_EQ(find(*m, "far-link")->Hash, testing::b2sumOf("elsewhere"));

  // The tree is up to date against a copy that holds the target's content as a plain file.
  Manifest copy = *m;
  // Only the two link entries' modes are rewritten; their size and hash stay as built.
  for (auto& e : copy.Entries) {
    if (e.Path == "file-link" || e.Path == "far-link") e.Mode = 0644;
  }
  // A mode difference alone sends nothing, because the diff compares content.
  DiffResult r = DiffWithDelta(*m, copy, DeltaThreshold);
  EXPECT_TRUE(r.smallNeeded.empty());
  EXPECT_TRUE(r.deltaNeeded.empty());
  EXPECT_TRUE(r.deleted.empty());
}

TEST(BuildManifest, RootLinkToFolderSpecialFilesAndErrors) {
  TempDir d;
  testing::makeDirs(d / "real/sub");
  testing::writeFile(d / "real/sub/f", "data");
  testing::symlinkTo(d / "real", d / "via-link");
  auto direct = BuildManifest(d / "real");
  auto linked = BuildManifest(d / "via-link");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(linked);
  // Building through a link to the root gives the same entries as building the folder itself. The
  // root is followed, and only links below it are judged.
  EXPECT_EQ(*direct, *linked);
  // The two entries are sub and sub/f.
  EXPECT_EQ(direct->Entries.size(), 2u);

  // A named pipe is listed from its own metadata and never opened (which would block).
  ASSERT_EQ(::mkfifo((d / "real/pipe").c_str(), 0600), 0);
  auto withPipe = BuildManifest(d / "real");
  ASSERT_TRUE(withPipe);
  const FileEntry* pipe = find(*withPipe, "pipe");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->Mode, (1u << 25) | 0600);
  EXPECT_TRUE(pipe->Hash.empty());

  // A missing root fails at its first lstat, and the message names the path as it was given.
  auto missing = BuildManifest(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + (d / "nope") + ": no such file or directory");

  if (::geteuid() != 0) {  // root reads anything
    // A file with no permissions makes the whole build fail at open instead of being skipped.
    testing::writeFile(d / "real/secret", "s", 0000);
    auto denied = BuildManifest(d / "real");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "open " + (d / "real/secret") + ": permission denied");
  }
}

TEST(HashFile, MatchesStandardToolAndReportsOpenErrors) {
  TempDir d;
  // writeLcgFile returns the bytes it wrote, so the expected hash is computed from the same data.
  const std::string data = testing::writeLcgFile(d / "f", 300000);
  auto h = hashFile(d / "f");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, testing::b2sumOf(data));
  auto missing = hashFile(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (d / "none") + ": no such file or directory");
}

// Hand-made entries for the diff and JSON tests; the mode defaults to 0644 (420), with no folder
// flag.
FileEntry file(std::string p, int64_t size, std::string hash, uint32_t mode = 420) {
  return FileEntry{std::move(p), size, std::move(hash), mode, false};
}
// A folder entry with size 4096, no hash and the 0755 folder mode.
FileEntry dir(std::string p) { return FileEntry{std::move(p), 4096, "", 0x800001ED, true}; }

TEST(DiffWithDelta, Lists) {
  Manifest local{{
      dir("a"),
      file("a/x", 1, "h1"),
      file("a.txt", 5, "h2"),
      file("big", 102400, "new"),
      file("big-but-was-small", 102400, "new"),
      file("small-now", 102399, "new"),
      file("same", 3, "h3", 0600),
      file("was-dir", 10, "h4"),
      dir("now-dir"),
  }};
  Manifest remote{{
      file("big", 102400, "old"),
      file("big-but-was-small", 102399, "old"),
      file("small-now", 102400, "old"),
      file("same", 3, "h3", 0644),  // permissions alone do not count
      dir("was-dir"),
      file("now-dir", 3, "h5"),
      dir("gone"),
      file("gone/inner", 1, "h6"),
      file("gone.txt", 1, "h7"),
  }};
  // Local is the sending side. Paths only in local, paths whose hash differs, and paths that are a
  // file locally but a folder remotely (was-dir) go to smallNeeded. Folders present locally (a,
  // now-dir) are not listed. A changed file goes to deltaNeeded only when both sizes are 102400
  // (big). One byte less on either side (big-but-was-small, small-now) sends it whole.
  DiffResult r = DiffWithDelta(local, remote, DeltaThreshold);
  // Each list is sorted by the bytes of the full path, so a.txt comes before a/x here, unlike the
  // manifest walk order.
  EXPECT_EQ(r.smallNeeded, (std::vector<std::string>{"a.txt", "a/x", "big-but-was-small",
                                                     "small-now", "was-dir"}));
  EXPECT_EQ(r.deltaNeeded, (std::vector<std::string>{"big"}));
  // Every path found only in remote is deleted; the folder gone and the file below it are each
  // listed by themselves.
  EXPECT_EQ(r.deleted, (std::vector<std::string>{"gone", "gone.txt", "gone/inner"}));

  // A path listed twice counts with its later entry.
  Manifest twice{{file("f", 200000, "a"), file("f", 200000, "b")}};
  // The remote's later entry for f has hash b, which matches local, so nothing is sent.
  DiffResult t = DiffWithDelta(Manifest{{file("f", 200000, "b")}}, twice, DeltaThreshold);
  EXPECT_TRUE(t.smallNeeded.empty());
  EXPECT_TRUE(t.deltaNeeded.empty());
}

TEST(ManifestJson, ParsesPeerFormsAndRejectsBadOnes) {
  auto nul = parseManifest(R"({"entries":null})");
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->Entries.empty());
  // Missing h and i take their empty and false defaults, and an unknown key is ignored.
  auto minimal = parseManifest(R"({"entries":[{"p":"x","s":1,"d":420,"unknown":[1]}]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->Entries.at(0), file("x", 1, ""));

  // The cases refused are: a size given as a string, a mode one past the 32-bit range (4294967296)
  // or negative, a folder flag given as a number, entries as an object or holding a non-object, a
  // top-level string, and truncated input.
  const char* bad[] = {
      R"({"entries":[{"p":"x","s":"1"}]})",
      R"({"entries":[{"p":"x","d":4294967296}]})",
      R"({"entries":[{"p":"x","d":-1}]})",
      R"({"entries":[{"p":"x","i":1}]})",
      R"({"entries":{}})",
      R"({"entries":[1]})",
      R"("text")",
      R"({"entries":[)",
  };
  for (const char* j : bad) EXPECT_FALSE(parseManifest(j)) << j;
  auto empty = parseManifest("");
  ASSERT_FALSE(empty);
  // Empty input gives this exact message.
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");

  // Deep nesting from a hostile peer is an error, not a stack overflow.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // All four parsers are fed 200000 levels, both at the top and inside a field.
  EXPECT_FALSE(parseManifest(deep));
  EXPECT_FALSE(parseManifest(R"({"entries":)" + deep + "}"));
  EXPECT_FALSE(parseFileChunkChecksums(R"({"c":)" + deep + "}"));
  EXPECT_FALSE(parsePathList(deep));

  // Odd bytes in names come out as valid JSON, never as an exception.
  Manifest odd{{file(std::string("bad\xc3(\xfe", 6), 1, "h")}};
  const std::string json = toJson(odd);
  EXPECT_EQ(json, R"({"entries":[{"p":"bad\ufffd(\ufffd","s":1,"h":"h","d":420}]})");
  EXPECT_TRUE(parseManifest(json));
}

}  // namespace
}  // namespace ovra::sync
