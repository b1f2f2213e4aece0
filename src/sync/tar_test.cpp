/*
 * Tests the tar packing, unpacking, piece cutting and deletion declared in sync/tar.h against real
 * temporary folders. Packed headers are checked byte by byte and, where installed, also with the
 * system tar and bsdtar. Each TarTest sets the umask to 022 for its run, so the modes the tests
 * expect do not depend on the caller's umask. Many tests build a hostile layout with
 * victimBesideBase and then assert that the file outside the base keeps its content, so
 * containment is checked for writes and deletes alike. Archives to unpack come from tarEntry and
 * tarEnd, and readerOf can feed them in bounded pieces or break them off at a chosen byte.
 */
#include "sync/tar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <random>

#include "sync/manifest.h"
#include "sync/test_util.h"

namespace ovra::sync {
namespace {

using testing::TempDir;
using testing::tarEnd;
using testing::tarEntry;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Returns the header field of length `len` at offset `at`, cut at its first NUL or space, because
// ustar numeric fields end with either. std::stoll with base 8 then reads the digits, so a mode
// field holding "0000644\0" gives "0000644".
std::string octalField(std::string_view archive, size_t at, size_t len) {
  std::string_view f = archive.substr(at, len);
  // The explicit length 2 keeps the NUL in the set of stop characters; a plain "\0 " literal would
  // be read as an empty C string.
  return std::string(f.substr(0, f.find_first_of(std::string_view("\0 ", 2))));
}

class TarTest : public ::testing::Test {
 protected:
  // Fixing the umask makes expected permissions such as 0755 for created parents independent of
  // the process's umask; TearDown restores the saved one.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  mode_t oldMask_ = 0;
};

// Beside the folder `base`: `outside` holding a precious `victim`, and `base/evil` a link to
// `outside`, which a hostile archive or list would write or delete through.
void victimBesideBase(const TempDir& d) {
  // Each caller makes the base folder before calling this, so base/evil has a folder to live in.
  testing::makeDirs(d / "outside");
  testing::writeFile(d / "outside/victim", "precious", 0644);
  testing::symlinkTo(d / "outside", d / "base/evil");
}

TEST_F(TarTest, EmptyListIsTheEndMarkerAlone) {
  TempDir d;
  std::string out;
  ASSERT_FALSE(PackFiles(out, d.path(), {}));
  // With no entries, the output is only the two 512-byte zero blocks that end a tar stream: 2 ×
  // 512 = 1024 bytes.
  EXPECT_EQ(out, std::string(1024, '\0'));
}

TEST_F(TarTest, PackedEntriesAsStandardToolsReadThem) {
  TempDir d;
  testing::makeDirs(d / "src/dir");
  testing::writeFile(d / "src/a.txt", "hello\n", 0644);
  testing::writeFile(d / "src/dir/run.sh", "#!/bin/sh\n", 0755);
  ::chmod((d / "src/dir/run.sh").c_str(), 04755);
  // The returned content is kept to compare with what each tar tool extracts.
  const std::string big = testing::writeLcgFile(d / "src/dir/big.bin", 200000, 0600);
  // The fraction of .123456789 must be dropped: the header's mtime field is expected to be exactly
  // 1600000000.
  struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ::utimensat(AT_FDCWD, (d / "src/a.txt").c_str(), times, 0);
  // Together with the .123456789 above, this shows times go to the nearest whole second rather
  // than being cut down.
  struct timespec later[2] = {{1600000000, 600000000}, {1600000000, 600000000}};
  ::utimensat(AT_FDCWD, (d / "src/dir/run.sh").c_str(), later, 0);

  std::string out;
  // The folder "dir" is listed but gets no entry of its own, so the tools list three names, not
  // four.
  ASSERT_FALSE(PackFiles(out, d / "src", {"a.txt", "dir", "dir/run.sh", "dir/big.bin"}));
  testing::writeFile(d / "out.tar", out);

  // Our own reading of the first header: ustar, whole seconds, no user or group names.
  EXPECT_EQ(out.substr(0, 6), std::string("a.txt\0", 6));
  // Offsets follow the ustar header: mode at 100, size at 124, mtime at 136, typeflag at 156 ('0'
  // for a regular file), magic at 257, and user and group names together at 265 to 328.
  EXPECT_EQ(out.substr(257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(out[156], '0');
  EXPECT_EQ(octalField(out, 100, 8), "0000644");
  EXPECT_EQ(std::stoll(octalField(out, 124, 12), nullptr, 8), 6);
  EXPECT_EQ(std::stoll(octalField(out, 136, 12), nullptr, 8), 1600000000);
  EXPECT_EQ(out.substr(265, 64), std::string(64, '\0'));
  // Each entry's data is padded to whole 512-byte blocks, and the last 1024 bytes are the end
  // marker.
  EXPECT_EQ(out.size() % 512, 0u);
  EXPECT_EQ(out.substr(out.size() - 1024), std::string(1024, '\0'));
  // The second entry's time rounds up to the next second.
  EXPECT_EQ(std::stoll(octalField(out, 1024 + 136, 12), nullptr, 8), 1600000001);
  // The second header starts at 1024: a.txt's header fills 0 to 511, and its 6 data bytes are
  // padded to the block at 512.
  EXPECT_EQ(out.substr(1024, 10), "dir/run.sh");

  // Each installed tool must list the three files in packing order and extract big.bin byte for
  // byte. Status 127 is the shell's code for a command it cannot find.
  for (const char* tool : {"tar", "bsdtar"}) {
    SCOPED_TRACE(tool);
    int status = -1;
    const std::string list =
        testing::runCommand(std::string(tool) + " -tf " + testing::shellQuote(d / "out.tar"), &status);
    if (status == 127) continue;  // tool not installed
    EXPECT_EQ(status, 0);
    EXPECT_EQ(list, "a.txt\ndir/run.sh\ndir/big.bin\n");
    EXPECT_EQ(testing::runCommand(std::string(tool) + " -xOf " +
                                  testing::shellQuote(d / "out.tar") + " dir/big.bin"),
              big);
  }
  // Unlike the loop above, this runs tar with no skip. --numeric-owner prints ids, which show as
  // 0/0 because the names are left empty.
  const std::string verbose = testing::runCommand("tar --numeric-owner -tvf " +
                                                  testing::shellQuote(d / "out.tar"));
  // The setuid bit set by chmod appears as the 's' in the mode, and 6 is a.txt's size.
  EXPECT_NE(verbose.find("-rwsr-xr-x 0/0"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("-rw-r--r-- 0/0               6 2020-09-13"), std::string::npos)
      << verbose;
}

TEST_F(TarTest, NamesUstarCannotHoldRoundTrip) {
  TempDir d;
  // The first name fits ustar by splitting at its slash into a 60-byte prefix and a 90-byte name.
  // The second cannot split at all: cutting at its last slash leaves a 251-byte prefix, over 155,
  // and cutting at its first leaves a 132-byte name, over 100.
  const std::vector<std::string> names = {
      std::string(60, 'd') + "/" + std::string(90, 'f'),             // ustar prefix split
      std::string(120, 'x') + "/" + std::string(130, 'y') + "/z",    // needs a pax record
      "\xc3\xbc/\xc3\xa9t\xc3\xa9.txt",                              // UTF-8
      "raw\xff\xfe.bin",                                             // not UTF-8
  };
  for (const auto& n : names) {
    const std::string full = d / ("src/" + n);
    // Makes the parents of each file from the part of its path before the last slash.
    testing::makeDirs(full.substr(0, full.rfind('/')));
    testing::writeFile(full, "content of " + n);
  }
  std::string out;
  ASSERT_FALSE(PackFiles(out, d / "src", names));
  testing::writeFile(d / "out.tar", out);

  testing::makeDirs(d / "gnu");
  int status = -1;
  // The system tar must extract every name, including the pax one and the one that is not UTF-8,
  // with matching content.
  testing::runCommand("tar -xf " + testing::shellQuote(d / "out.tar") + " -C " +
                          testing::shellQuote(d / "gnu") + " 2>&1",
                      &status);
  EXPECT_EQ(status, 0);
  for (const auto& n : names) {
    EXPECT_EQ(testing::readFile(d / ("gnu/" + n)), "content of " + n) << n;
  }

  // The "ours" folder does not exist yet; extraction must create it along with every parent.
  ASSERT_FALSE(UnpackFiles(out, d / "ours"));
  for (const auto& n : names) {
    EXPECT_EQ(testing::readFile(d / ("ours/" + n)), "content of " + n) << n;
  }
}

TEST_F(TarTest, LinksAndSpecialFilesWhenPacking) {
  TempDir d;
  testing::makeDirs(d / "src/dir");
  testing::writeFile(d / "src/target.txt", "linked content", 0640);
  // Relative link targets resolve against the link's own folder, so link.txt reaches target.txt
  // and dirlink reaches dir.
  testing::symlinkTo("target.txt", d / "src/link.txt");
  testing::symlinkTo("dir", d / "src/dirlink");
  testing::symlinkTo("nowhere", d / "src/dangling");
  ASSERT_EQ(::mkfifo((d / "src/pipe").c_str(), 0600), 0);

  // Captures stderr because skipped links are reported there as warnings, not as errors.
  CaptureStderr();
  std::string out;
  Error e = PackFiles(out, d / "src", {"dangling", "dirlink", "link.txt", "pipe"});
  const std::string warnings = GetCapturedStderr();
  ASSERT_FALSE(e) << e.message();
  // Warnings come in list order and only for the dangling link and the link to a folder. The fifo
  // is packed silently.
  EXPECT_EQ(warnings,
            "Warning: skipping symbolic link dangling\nWarning: skipping symbolic link dirlink\n");
  testing::writeFile(d / "out.tar", out);
  const std::string list = testing::runCommand("tar --numeric-owner -tvf " +
                                               testing::shellQuote(d / "out.tar"));
  // 14 is the length of "linked content", and the mode is the target's 0640, so the link is packed
  // as its target's content.
  EXPECT_NE(list.find("-rw-r----- 0/0              14 "), std::string::npos) << list;
  EXPECT_NE(list.find(" link.txt\n"), std::string::npos) << list;
  // The pipe gets a header of its own kind with its 0600 mode; it is never opened, so no data
  // follows.
  EXPECT_NE(list.find("prw------- 0/0"), std::string::npos) << list;
  EXPECT_EQ(testing::runCommand("tar -xOf " + testing::shellQuote(d / "out.tar") + " link.txt"),
            "linked content");

  // The pipe entry is skipped on extraction; the link arrives as a regular file.
  ASSERT_FALSE(UnpackFiles(out, d / "dst"));
  EXPECT_EQ(testing::readFile(d / "dst/link.txt"), "linked content");
  EXPECT_FALSE(testing::exists(d / "dst/pipe"));

  // Errors name the relative path.
  std::string ignored;
  Error missing = PackFiles(ignored, d / "src", {"nope"});
  ASSERT_TRUE(missing);
  // The message puts the relative path first and then the underlying lstat error, which names the
  // full path.
  EXPECT_EQ(missing.message(), "stat nope: lstat " + (d / "src/nope") + ": no such file or directory");

  const std::string sock = d / "src/sock";
  // Binding a Unix socket leaves a socket file at sun_path, the one kind that PackFiles refuses
  // outright.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Error sockErr = PackFiles(ignored, d / "src", {"sock"});
  ::close(fd);
  ASSERT_TRUE(sockErr);
  EXPECT_EQ(sockErr.message(), "file info header sock: archive/tar: sockets not supported");

  // A failing writer surfaces its own error.
  ByteWriter failing = [](std::string_view) { return Error::New("boom"); };
  Error w = PackFiles(failing, d / "src", {"target.txt"});
  ASSERT_TRUE(w);
  // Only containment is checked, so any context PackFiles adds around the writer's error is
  // allowed.
  EXPECT_NE(w.message().find("boom"), std::string::npos) << w.message();
}

TEST_F(TarTest, UnpackPlacesEntriesAndRefusesEscapes) {
  struct Case {
    std::string name;
    std::string placed;  // relative to base; empty when refused
  };
  // Names whose ".." climbs above the base are refused, while one that stays inside (a/../b
  // becomes b) is accepted. A leading "/" or "./" is dropped, so /etc/x lands at base/etc/x.
  const Case cases[] = {
      {"../x", ""},
      {"a/../../x", ""},
      {"..", ""},
      {"a/../b", "b"},
      {"/etc/x", "etc/x"},
      {"./deep/er/file", "deep/er/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::makeDirs(d / "base");
    // No mode is passed to tarEntry here, and the placed file is expected at 0644.
    const std::string archive = tarEntry(c.name, '0', "payload") + tarEnd();
    Error e = UnpackFiles(archive, d / "base");
    if (c.placed.empty()) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), "invalid tar path: " + c.name);
      // Checks the folder one level above the base, where ../x would have landed.
      EXPECT_FALSE(testing::exists(d / "x"));
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(testing::readFile(d / ("base/" + c.placed)), "payload");
    EXPECT_EQ(testing::permOf(d / ("base/" + c.placed)), 0644u);
  }

  // Parents are created 0755; a directory entry gets its own mode; mtime comes from the entry.
  TempDir d;
  const std::string archive = tarEntry("new/sub/f", '0', "x", 0600) +
                              tarEntry("private", '5', "", 0700) + tarEnd();
  ASSERT_FALSE(UnpackFiles(archive, d / "base"));
  // Parents made on the way get 0755 whatever the file's own mode, which is 0600 here.
  EXPECT_EQ(testing::permOf(d / "base/new"), 0755u);
  EXPECT_EQ(testing::permOf(d / "base/new/sub"), 0755u);
  EXPECT_EQ(testing::permOf(d / "base/new/sub/f"), 0600u);
  EXPECT_EQ(testing::permOf(d / "base/private"), 0700u);
  struct stat st;
  ASSERT_EQ(::stat((d / "base/new/sub/f").c_str(), &st), 0);
  // Both times must equal the entry's mtime, so the access time is set as well, not left at
  // extraction time.
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(st.st_atime, 1700000000);
}

TEST_F(TarTest, UnpackOverwritesInPlaceAndSkipsOtherKinds) {
  TempDir d;
  testing::makeDirs(d / "base/adir");
  testing::writeFile(d / "base/existing", "old old old", 0600);
  // A symbolic link to /etc/passwd, a hard link and a fifo are all entry kinds that extraction
  // skips without error.
  const std::string archive = tarEntry("existing", '0', "new", 0644) +
                              tarEntry("sym", '2', "", 0777, "/etc/passwd") +
                              tarEntry("hard", '1', "", 0644, "existing") +
                              tarEntry("fifo", '6', "", 0644) + tarEnd();
  ASSERT_FALSE(UnpackFiles(archive, d / "base"));
  EXPECT_EQ(testing::readFile(d / "base/existing"), "new");
  // Overwriting in place keeps the old file's 0600 rather than taking the entry's 0644.
  EXPECT_EQ(testing::permOf(d / "base/existing"), 0600u);
  EXPECT_FALSE(testing::exists(d / "base/sym"));
  EXPECT_FALSE(testing::exists(d / "base/hard"));
  EXPECT_FALSE(testing::exists(d / "base/fifo"));

  Error e = UnpackFiles(tarEntry("adir", '0', "x") + tarEnd(), d / "base");
  ASSERT_TRUE(e);
  // A file entry over a folder fails when the file is opened. The target appears twice: once from
  // the create step and once inside the open error.
  EXPECT_EQ(e.message(),
            "create " + (d / "base/adir") + ": open " + (d / "base/adir") + ": is a directory");

  // A folder entry over an existing folder keeps its mode; over a file it fails.
  ::chmod((d / "base/adir").c_str(), 0750);
  // The entry asks for 0700, but the existing folder keeps the 0750 set just before.
  ASSERT_FALSE(UnpackFiles(tarEntry("adir", '5', "", 0700) + tarEnd(), d / "base"));
  EXPECT_EQ(testing::permOf(d / "base/adir"), 0750u);
  e = UnpackFiles(tarEntry("existing", '5', "") + tarEnd(), d / "base");
  ASSERT_TRUE(e);
  // A folder entry where a regular file stands fails with "not a directory" instead of replacing
  // the file.
  EXPECT_EQ(e.message(), "mkdir " + (d / "base/existing") + ": mkdir " + (d / "base/existing") +
                             ": not a directory");
}

TEST_F(TarTest, UnpackNeverWritesThroughLinks) {
  TempDir d;
  testing::makeDirs(d / "base");
  victimBesideBase(d);
  // victim-link is a link inside the base that points at the file outside.
  testing::symlinkTo(d / "outside/victim", d / "base/victim-link");

  Error e = UnpackFiles(tarEntry("evil/victim", '0', "pwned") + tarEnd(), d / "base");
  ASSERT_TRUE(e);
  // The parent walk stops at evil because it is a link, and the message names the link, not the
  // final target.
  EXPECT_EQ(e.message(), "mkdir parent " + (d / "base/evil/victim") +
                             ": symbolic link in path: " + (d / "base/evil"));
  // A parent that does not yet exist below the link is refused too, so nothing is created inside
  // outside.
  e = UnpackFiles(tarEntry("evil/newdir/f", '0', "pwned") + tarEnd(), d / "base");
  ASSERT_TRUE(e);
  // A folder entry where a link stands leaves the link; one below it is refused.
  e = UnpackFiles(tarEntry("evil", '5', "") + tarEntry("evil/sub", '5', "") + tarEnd(), d / "base");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "mkdir " + (d / "base/evil/sub") + ": symbolic link in path: " + (d / "base/evil"));
  // Neither the newdir from the earlier entry nor sub may appear on the far side of the link.
  EXPECT_FALSE(testing::exists(d / "outside/newdir"));
  EXPECT_FALSE(testing::exists(d / "outside/sub"));

  // A file entry where a link stands replaces the link.
  ASSERT_FALSE(UnpackFiles(tarEntry("victim-link", '0', "replaced") + tarEnd(), d / "base"));
  // The write did not follow the link: the outside file keeps "precious".
  EXPECT_EQ(testing::readFile(d / "outside/victim"), "precious");
  struct stat st;
  // lstat looks at the name itself, so this check would fail if the link were still in place.
  ASSERT_EQ(::lstat((d / "base/victim-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::readFile(d / "base/victim-link"), "replaced");
}

TEST_F(TarTest, DamagedArchivesFailCleanly) {
  TempDir d;
  // 5000 data bytes fill ten 512-byte blocks after the header block. The first cut at 1512 falls
  // inside the data, and the second at 300 falls inside the header.
  const std::string good = tarEntry("f", '0', std::string(5000, 'z')) + tarEnd();
  struct Case {
    const char* name;
    std::string archive;
  };
  // The last two cases change only the size field, one in octal digits and one in base-256 form.
  // Every case only needs to fail, whatever the error.
  const Case cases[] = {
      {"cut in data", good.substr(0, 512 + 1000)},
      {"cut in header", good.substr(0, 300)},
      {"garbage", std::string(2048, '\x7f')},
      {"huge size", tarEntry("g", '0', "", 0644, "", "77777777777") + tarEnd()},
      {"base-256 size", tarEntry("h", '0', "", 0644, "", std::string("\x80\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12)) + tarEnd()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = UnpackFiles(c.archive, d / "base");
    EXPECT_TRUE(e);
  }
  // Garbage is run again to check its message: a header that cannot be parsed is reported under
  // "read tar header: ".
  Error g = UnpackFiles(std::string(2048, '\x7f'), d / "base");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g.message().starts_with("read tar header: ")) << g.message();
}

// Every file below a folder, with its content, to show that nothing changed there.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Maps each path to its content, or to "" for folders and other kinds, so comparing two
  // snapshots catches added, removed or changed files.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_regular_file() ? testing::readFile(e.path().string()) : "";
  }
  return out;
}

TEST_F(TarTest, RandomlyDamagedArchivesStayInsideTheBase) {
  TempDir d;
  testing::makeDirs(d / "outside");
  testing::writeFile(d / "outside/keep", "k");
  const auto before = snapshot(d / "outside");
  // The intact archive already holds two escaping names, ../up and ../outside/keep, and random
  // flips can turn other names into escapes as well.
  const std::string good = tarEntry("a/b/c.txt", '0', "hello") + tarEntry("../up", '5', "") +
                           tarEntry("d", '5', "") + tarEntry("d/e", '0', std::string(3000, 'e')) +
                           tarEntry("../outside/keep", '0', "pwned") + tarEnd();
  // A fixed seed makes the 300 rounds the same on every run, so a failure can be reproduced.
  std::mt19937 rng(2024);
  for (int round = 0; round < 300; ++round) {
    std::string archive = good;
    // Each round changes 1 to 8 random bytes to random values.
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      archive[rng() % archive.size()] = static_cast<char>(rng());
    }
    // Every third round also cuts the archive at a random length.
    if (round % 3 == 0) archive.resize(rng() % archive.size());
    // Each round gets its own base folder, so what one round placed cannot shape the next round.
    const std::string base = d / ("base" + std::to_string(round));
    testing::makeDirs(base);
    (void)UnpackFiles(archive, base);
  }
  // The extraction errors are ignored. The only checks are that outside is unchanged and that
  // nothing beside outside and the base folders appeared in d.
  EXPECT_EQ(snapshot(d / "outside"), before);
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "outside" || name.starts_with("base")) << name;
  }
}

TEST_F(TarTest, StreamingReaderAndRelativeBase) {
  TempDir d;
  const std::string archive = tarEntry("s/t", '0', testing::lcgData(70000)) + tarEnd();
  size_t pos = 0;
  // Hands out at most 777 bytes per call, so headers and data blocks cross read boundaries. Once
  // pos reaches the end, n is 0, which means end of stream.
  ByteReader smallPieces = [&](char* buf, size_t cap) -> Result<size_t> {
    const size_t n = std::min({cap, size_t{777}, archive.size() - pos});
    std::memcpy(buf, archive.data() + pos, n);
    pos += n;
    return n;
  };
  ASSERT_FALSE(UnpackFiles(smallPieces, d / "abs"));
  EXPECT_EQ(testing::readFile(d / "abs/s/t"), testing::lcgData(70000));

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative base is resolved against the working directory, so the test moves into d. The
  // directory is restored before e is asserted, so a failure cannot leave the process inside the
  // temporary folder.
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  Error e = UnpackFiles(archive, "rel/base");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(testing::readFile(d / "rel/base/s/t"), testing::lcgData(70000));

  // An error from the reader while the first header is read comes back under "read tar header: ".
  ByteReader failing = [](char*, size_t) -> Result<size_t> { return fail(Error::New("gone")); };
  Error f = UnpackFiles(failing, d / "abs");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.message(), "read tar header: gone");
}

// A pax record for a name longer than ustar holds.
std::string paxEntry(const std::string& name, char type, std::string_view data) {
  // A pax record reads "LEN path=NAME\n", where LEN counts every byte of the record, its own
  // digits included.
  std::string rec = " path=" + name + "\n";
  // The first guess adds the digit count of the bare record length. If the guess has more digits
  // than that, len is recomputed once: a 98-byte record guesses 98+2=100, which has 3 digits, so
  // len becomes 98+3=101.
  size_t len = rec.size() + std::to_string(rec.size()).size();
  if (std::to_string(len).size() + rec.size() != len) len = rec.size() + std::to_string(len).size();
  // The following entry stores only the placeholder name "x"; the path in the pax record stands in
  // for it.
  return tarEntry("PaxHeaders.0/x", 'x', std::to_string(len) + rec) + tarEntry("x", type, data);
}

TEST_F(TarTest, DeepTreesFromThePeerAreListedAndRemoved) {
  TempDir d;
  std::string deep;
  // 2000 levels of "a/" give a 4001-byte relative path with the file, which only a pax record can
  // carry. Extraction, listing and deletion must each walk it one folder at a time.
  for (int i = 0; i < 2000; ++i) deep += "a/";
  ASSERT_FALSE(UnpackFiles(paxEntry(deep + "f", '0', "bottom") + tarEnd(), d / "base"));
  EXPECT_EQ(testing::readFile(d / ("base/" + deep + "f")), "bottom");
  ::testing::internal::CaptureStderr();
  // BuildManifest's stderr output is captured and thrown away, so it does not clutter the test
  // log.
  auto m = BuildManifest(d / "base");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m) << m.error().message();
  // 2000 folders plus the file give 2001 entries, with the file listed last.
  EXPECT_EQ(m->Entries.size(), 2001u);
  EXPECT_EQ(m->Entries.back().Path, deep + "f");
  ASSERT_FALSE(DeleteFiles(d / "base", {"a"}));
  EXPECT_FALSE(testing::exists(d / "base/a"));
}

TEST_F(TarTest, DeleteFilesRemovesBelowBaseOnly) {
  TempDir d;
  testing::makeDirs(d / "base/a/inner");
  testing::writeFile(d / "base/a/x", "x");
  testing::writeFile(d / "base/a/inner/y", "y");
  testing::writeFile(d / "base/b.txt", "b");
  victimBesideBase(d);
  testing::makeDirs(d / "outside/dir");
  testing::writeFile(d / "outside/dir/keep", "k");
  testing::symlinkTo(d / "outside/dir", d / "base/dirlink");
  testing::symlinkTo(d / "outside/victim", d / "base/filelink");

  // Both a and a/x are listed; going last path first removes a/x before a. Missing paths, even one
  // below a missing folder, are not errors.
  ASSERT_FALSE(DeleteFiles(d / "base", {"a", "a/x", "b.txt", "dirlink", "filelink", "missing",
                                        "missing-dir/deeper"}));
  EXPECT_FALSE(testing::exists(d / "base/a"));
  EXPECT_FALSE(testing::exists(d / "base/b.txt"));
  EXPECT_FALSE(testing::exists(d / "base/dirlink"));
  EXPECT_FALSE(testing::exists(d / "base/filelink"));
  EXPECT_EQ(testing::readFile(d / "outside/dir/keep"), "k");
  EXPECT_EQ(testing::readFile(d / "outside/victim"), "precious");

  struct Case {
    std::string path;
    std::string error;
  };
  // The first two climb out, "." names the base itself, and evil/victim passes the name check but
  // stops at the link while the path is walked.
  const Case cases[] = {
      {"../outside", "invalid delete path: ../outside"},
      {"a/../../outside/victim", "invalid delete path: a/../../outside/victim"},
      {".", "invalid delete path: ."},
      {"evil/victim", "remove " + (d / "base/evil/victim") + ": symbolic link in path: " +
                          (d / "base/evil")},
  };
  for (const auto& c : cases) {
    Error e = DeleteFiles(d / "base", {c.path});
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e.message(), c.error);
  }
  EXPECT_EQ(testing::readFile(d / "outside/victim"), "precious");
  // The refused "." did not remove the base.
  EXPECT_TRUE(testing::exists(d / "base"));

  // The last path goes first: a refusal there leaves the earlier ones in place.
  testing::writeFile(d / "base/keep", "k");
  ASSERT_TRUE(DeleteFiles(d / "base", {"keep", "../outside"}));
  EXPECT_TRUE(testing::exists(d / "base/keep"));
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Sorted so the comparisons do not depend on directory order. The tests use this to show that no
  // ".tar-*" temporary file is left.
  std::sort(out.begin(), out.end());
  return out;
}

ByteReader readerOf(const std::string& data, size_t cutAt) {
  // The lambda below is not mutable, so the position lives behind a shared_ptr; each call and
  // every copy of the reader then advance the same counter.
  auto pos = std::make_shared<size_t>(0);
  // A cut past the end (SIZE_MAX, say) is no cut: the stream simply ends.
  const size_t end = std::min(cutAt, data.size());
  return [data, end, pos](char* buf, size_t cap) -> Result<size_t> {
    if (*pos >= end) {
      // Stopping before the data's end is reported as a lost connection. Reaching the true end
      // returns 0, the normal end of the stream.
      if (end < data.size()) return fail(Error::New("connection lost"));
      return size_t{0};
    }
    // At most 1000 bytes per call, so large entries arrive over many reads.
    const size_t n = std::min({cap, size_t{1000}, end - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

TEST_F(TarTest, AtomicUnpackNeverLeavesAPartFile) {
  const std::string second(70000, 's');
  const std::string archive =
      tarEntry("one", '0', "first") + tarEntry("dir/two", '0', second, 0640) + tarEnd();
  // The second entry's data starts at 1536: one's header at 0, its 5 bytes padded to the block at
  // 512, and two's header at 1024. The first cut at 1024 stops just before two's header.
  const size_t secondData = 3 * 512;  // headers of one and two, one's data block
  struct Case {
    const char* name;
    size_t cutAt;
    bool complete;
  };
  // Cut before the second entry, inside its data, and not at all.
  const Case cases[] = {{"cut between entries", 1024, false},
                        {"cut inside data", secondData + 40000, false},
                        {"whole", archive.size(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::makeDirs(d / "base/dir");
    // A 0600 file already at the target shows both that a broken extraction keeps it and that a
    // complete one keeps its bits.
    testing::writeFile(d / "base/dir/two", "old version", 0600);
    UnpackOptions opts;
    opts.atomic = true;
    Error e = UnpackFiles(readerOf(archive, c.cutAt), d / "base", opts);
    // one is complete in every case: a later failure does not undo files already placed.
    EXPECT_EQ(testing::readFile(d / "base/one"), "first");
    if (c.complete) {
      ASSERT_FALSE(e) << e.message();
      EXPECT_EQ(testing::readFile(d / "base/dir/two"), second);
      EXPECT_EQ(testing::permOf(d / "base/dir/two"), 0600u);  // the file that was there keeps its bits
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.message().find("connection lost") != std::string::npos) << e.message();
      EXPECT_EQ(testing::readFile(d / "base/dir/two"), "old version");
    }
    // dir holds only two, and base only dir and one, so no temporary survives either a failed or a
    // complete extraction.
    EXPECT_EQ(namesIn(d / "base/dir"), std::vector<std::string>{"two"});
    EXPECT_EQ(namesIn(d / "base"), (std::vector<std::string>{"dir", "one"}));
  }
}

TEST_F(TarTest, AtomicUnpackReplacesLinksAndFolders) {
  TempDir d;
  testing::makeDirs(d / "base/adir");
  victimBesideBase(d);
  testing::symlinkTo(d / "outside/victim", d / "base/link");
  testing::writeFile(d / "base/shared", "shared old", 0644);
  // base/shared gets a second name outside through a hard link. Writing aside and renaming must
  // give base/shared a new file and leave the other name alone.
  ASSERT_EQ(::link((d / "base/shared").c_str(), (d / "outside/hardlink").c_str()), 0);
  UnpackOptions opts;
  opts.atomic = true;

  // SIZE_MAX means no cut: the reader ends cleanly at the archive's end.
  ASSERT_FALSE(UnpackFiles(readerOf(tarEntry("link", '0', "new") + tarEntry("shared", '0', "fresh") +
                                        tarEntry("created", '0', "c", 0750) + tarEnd(),
                                    SIZE_MAX),
                           d / "base", opts));
  EXPECT_EQ(testing::readFile(d / "outside/victim"), "precious");
  EXPECT_EQ(testing::readFile(d / "base/link"), "new");
  struct stat st;
  ASSERT_EQ(::lstat((d / "base/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The other name of a hard-linked file still holds the old content.
  EXPECT_EQ(testing::readFile(d / "base/shared"), "fresh");
  EXPECT_EQ(testing::readFile(d / "outside/hardlink"), "shared old");
  // created did not exist before, so it takes the entry's own 0750.
  EXPECT_EQ(testing::permOf(d / "base/created"), 0750u);

  // Atomic mode refuses a file over a folder with the same message as in-place extraction.
  Error e = UnpackFiles(readerOf(tarEntry("adir", '0', "x") + tarEnd(), SIZE_MAX), d / "base", opts);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "create " + (d / "base/adir") + ": open " + (d / "base/adir") + ": is a directory");
  e = UnpackFiles(readerOf(tarEntry("evil/victim", '0', "pwned") + tarEnd(), SIZE_MAX), d / "base",
                  opts);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir parent " + (d / "base/evil/victim") +
                             ": symbolic link in path: " + (d / "base/evil"));
  EXPECT_EQ(testing::readFile(d / "outside/victim"), "precious");
  // No temporary is left beside the original names and created, and the link evil is still there.
  EXPECT_EQ(namesIn(d / "base"), (std::vector<std::string>{"adir", "created", "evil", "link", "shared"}));
}

TEST_F(TarTest, FinishedHookSeesEachFileBeforeItIsPlaced) {
  for (bool atomic : {false, true}) {
    SCOPED_TRACE(atomic);
    TempDir d;
    std::vector<std::string> seen;
    UnpackOptions opts;
    opts.atomic = atomic;
    opts.finished = [&](int fd, const std::string& target) -> Error {
      struct stat st;
      if (::fstat(fd, &st) != 0) return Error::New("fstat");
      seen.push_back(target + ":" + std::to_string(st.st_size));
      // Only the file named "refused" is turned down, so the test sees the hook both accept and
      // fail.
      if (target.ends_with("/refused")) return Error::New("no owner for you");
      return {};
    };
    const std::string archive = tarEntry("a", '0', "12345") + tarEntry("sub", '5', "") +
                                tarEntry("sub/refused", '0', "xy") + tarEnd();
    Error e = UnpackFiles(readerOf(archive, SIZE_MAX), d / "base", opts);
    ASSERT_TRUE(e);
    // A hook error is reported as a failed write of that file, naming its full target.
    EXPECT_EQ(e.message(), "write " + (d / "base/sub/refused") + ": no owner for you");
    // The hook sees each regular file at its full size, and never the folder entry sub.
    EXPECT_EQ(seen, (std::vector<std::string>{d / "base/a:5", d / "base/sub/refused:2"}));
    // Refused before it took its name: nothing there when written aside.
    EXPECT_EQ(testing::exists(d / "base/sub/refused"), !atomic);
    // In atomic mode, sub also holds no leftover temporary, so the refused file left nothing at
    // all.
    EXPECT_EQ(namesIn(d / "base/sub").size(), atomic ? 0u : 1u);
  }
}

TEST(PieceWriter, FixedPiecesWhateverTheWrites) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    std::vector<size_t> pieces;
  };
  // 70000 = 2 × 32768 + 4464, and 65536 is exactly two pieces with nothing left for finish to
  // send.
  const Case cases[] = {
      {"70000 in one write", {70000}, {32768, 32768, 4464}},
      {"70000 in odd writes", {1, 32767, 5000, 30000, 2232}, {32768, 32768, 4464}},
      {"an exact multiple", {65536}, {32768, 32768}},
      {"below one piece", {10, 20}, {30}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all, got;
    std::vector<size_t> sizes;
    PieceWriter pw(32768, [&](std::string_view p) {
      sizes.push_back(p.size());
      got.append(p);
      return Error();
    });
    for (size_t n : c.writes) {
      // Each chunk is what lcgData at the new total length holds beyond the bytes already written.
      std::string chunk = testing::lcgData(all.size() + n).substr(all.size());
      all += chunk;
      ASSERT_FALSE(pw.write(chunk));
    }
    ASSERT_FALSE(pw.finish());
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(got, all);
    EXPECT_EQ(pw.total(), all.size());
  }
  // With a piece size of 4, the 3-byte write stays buffered and never calls the sink, so it
  // succeeds. Adding 2 bytes fills a piece, and the sink's error comes back from that write.
  PieceWriter failing(4, [](std::string_view) { return Error::New("send failed"); });
  EXPECT_FALSE(failing.write("abc"));
  Error e = failing.write("de");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "send failed");
}

TEST_F(TarTest, PackedThroughPiecesIsTheSameArchive) {
  TempDir d;
  testing::makeDirs(d / "src/sub");
  testing::writeFile(d / "src/big", testing::lcgData(300000));
  testing::writeFile(d / "src/sub/small", "s");
  std::string whole;
  ASSERT_FALSE(PackFiles(whole, d / "src", {"big", "sub", "sub/small"}));
  std::string pieces;
  size_t largest = 0;
  PieceWriter pw(32768, [&](std::string_view p) {
    largest = std::max(largest, p.size());
    pieces.append(p);
    return Error();
  });
  // writer() hands PackFiles a lambda that calls pw.write, so pw must outlive the packing. finish
  // then sends the last, shorter piece.
  ASSERT_FALSE(PackFiles(pw.writer(), d / "src", {"big", "sub", "sub/small"}));
  ASSERT_FALSE(pw.finish());
  EXPECT_EQ(pieces, whole);
  // 300000 bytes of data make the stream longer than one piece, so the largest piece must be
  // exactly the piece size.
  EXPECT_EQ(largest, 32768u);
}

}  // namespace
}  // namespace ovra::sync
