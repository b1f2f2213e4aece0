/*
 * Tests backup-info through backupInfoTo, writing each result to a fresh file in a temporary
 * directory instead of standard output. Helpers build backup files by hand: a 4-byte big-endian
 * length, the JSON manifest, then the stream, gzip-compressed with zlib when a case needs it. Each
 * case pins the exact output bytes and the exact error text. One test also checks that the input
 * file is left unchanged.
 */
#include "cli/backup_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace ovra::cli {
namespace {

// The hint that backupInfoTo appends to every manifest read failure.
const std::string kAdvice =
    "\n\nThis backup file may have been created before manifest support was added.\n"
    "Use 'zstreamdump' to inspect the raw ZFS stream.";

class BackupInfoTest : public ::testing::Test {
 protected:

  // Each call writes a new numbered file, so cases never share a path.
  std::string file(const std::string& content) {
    const std::string path = dir_ + "/f" + std::to_string(n_++) + ".bak";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  struct Run {
    std::string out;
    std::string err;  // empty on success
  };
  // Runs one command with the three flags and returns the bytes written to the output file
  // together with the error message.
  Run run(const std::string& path, bool files, bool json, bool stream) {
    BackupInfoConfig cfg;
    cfg.File = path;
    cfg.Files = files;
    cfg.Json = json;
    cfg.Stream = stream;
    const std::string outPath = dir_ + "/out" + std::to_string(n_++);
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The name given matches the one backupInfo uses, so write errors read the same.
    Error e = backupInfoTo(cfg, OutputFile{fd, "/dev/stdout"});
    ::close(fd);
    std::ifstream in(outPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return Run{ss.str(), e.message()};
  }

  ovra::testing::TempDir tmp_;
  // Initialised after tmp_ because members are constructed in declaration order.
  const std::string dir_ = tmp_.path();
  int n_ = 0;
};

// Most significant byte first, matching what bigEndian32 decodes.
std::string prefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}
std::string withManifest(const std::string& json, const std::string& stream) {
  return prefix(static_cast<uint32_t>(json.size())) + json + stream;
}

std::string gzipOf(const std::string& data) {
  z_stream zs{};
  // MAX_WBITS + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper.
  deflateInit2(&zs, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound covers only the deflate data; the 64 spare bytes leave room for the gzip header
  // and trailer, so the single Z_FINISH call can complete.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Trim the buffer to what deflate actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(FormatNumber, CommasBetweenGroupsOfThree) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1,000"},
               {123456, "123,456"},
               {1234567, "1,234,567"},
               {-5000, "-5000"},
               {INT64_MAX, "9,223,372,036,854,775,807"}};
  // INT64_MAX checks the widest input: 19 digits with a leading group of 1.
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.n), c.text);
}

// An unknown key "extra", an empty dataset list and files out of path order show what the report
// ignores and what it reorders.
constexpr const char* kReportManifest =
    R"({"version":1,"snapshot":"nightly","created_at":"2024-05-06T07:08:09.5+02:00","pool":"tank",)"
    R"("datasets":[],"total_files":1000,"total_size":1610612736,"extra":true,)"
    R"("files":[{"path":"a/c","size":2048,"mode":420,"mod_time":"2024-01-01T00:00:00Z","is_dir":false},)"
    R"({"path":"a/b","size":0,"mode":493,"mod_time":"2024-01-01T00:00:00Z","is_dir":true},)"
    R"({"path":"a","size":0,"mode":493,"mod_time":"2024-01-01T00:00:00Z","is_dir":true},)"
    R"({"path":"B<&>","size":512,"mode":420,"mod_time":"2024-01-01T00:00:00.123Z","is_dir":false}]})";

TEST_F(BackupInfoTest, ReportAndSortedFileList) {
  // 3 KiB on disk in all; the stream after the manifest is not looked at.
  const std::string manifest = kReportManifest;
  // The whole file is 3072 bytes: 4 prefix bytes, the manifest, and filler.
  const std::string content = withManifest(manifest, std::string(3072 - 4 - manifest.size(), 'z'));
  const std::string path = file(content);
  // The creation time loses its fraction but keeps its offset, and 1610612736 bytes is 1.5 times
  // 1024 cubed.
  const std::string head =
      "Snapshot: nightly\n"
      "Created: 2024-05-06T07:08:09+02:00\n"
      "Pool: tank\n"
      "Datasets: \n"
      "Total files: 1,000\n"
      "Total size: 1.5 GB\n"
      "Backup file size: 3.0 KB (compressed)\n";
  EXPECT_EQ(run(path, false, false, false).out, head);
  // Byte order puts the capital letter first; the manifest's own order is not what counts.
  EXPECT_EQ(run(path, true, false, false).out, head + "\nFiles:\n  B<&> (512 B)\n  a/\n  a/b/\n  a/c (2.0 KB)\n");
}

TEST_F(BackupInfoTest, JsonIsReencodedFromTheRecord) {
  // Missing keys, an unknown key, characters that need escaping and an explicit null file list.
  const std::string path = file(withManifest(
      R"({"snapshot":"s<1>&2","created_at":"2024-05-06T07:08:09.500Z","datasets":["tank/x"],"unknown":1,"files":null})",
      ""));
  // Keys come out in fixed order with a two-space indent. Missing fields appear as zero values and
  // the unknown key is dropped. <, > and & are escaped, and .500 is shortened to .5.
  const std::string want =
      "{\n"
      "  \"version\": 0,\n"
      "  \"snapshot\": \"s\\u003c1\\u003e\\u00262\",\n"
      "  \"created_at\": \"2024-05-06T07:08:09.5Z\",\n"
      "  \"pool\": \"\",\n"
      "  \"datasets\": [\n"
      "    \"tank/x\"\n"
      "  ],\n"
      "  \"total_files\": 0,\n"
      "  \"total_size\": 0,\n"
      "  \"files\": null\n"
      "}\n";
  EXPECT_EQ(run(path, false, true, false).out, want);
  // --files changes nothing about the JSON.
  EXPECT_EQ(run(path, true, true, false).out, want);
}

TEST_F(BackupInfoTest, ManifestFailuresCarryTheAdvice) {
  // The two length cases mark the limit: 104857601 is refused outright, while 104857600 passes the
  // check and fails only because the file is short.
  struct Case {
    std::string content;
    std::string err;
  } cases[] = {
      {"", "read length prefix: EOF"},
      {std::string("\0\0", 2), "read length prefix: unexpected EOF"},
      {std::string(4, '\0') + "data", "manifest length is zero"},
      {prefix(104857601) + "{}", "manifest too large: 104857601 bytes (max 100MB)"},
      {prefix(104857600) + "{}", "read manifest data: unexpected EOF"},
      {prefix(10), "read manifest data: EOF"},
      {prefix(3) + " {}", "manifest does not appear to be JSON"},
      {withManifest(R"({"version":"1"})", ""),
       "parse manifest JSON: json: cannot unmarshal string into field backupManifest.version of type int"},
      {withManifest(R"({"created_at":"2024-13-01T00:00:00Z"})", ""), "parse manifest JSON: "},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.content);
    // Every case must fail identically in report and JSON mode and write nothing.
    for (bool json : {false, true}) {
      auto r = run(path, false, json, false);
      EXPECT_EQ(r.out, "");
      // A trailing ": " marks a case whose parser text is not pinned, so only the prefix and the
      // advice are checked.
      if (c.err.ends_with(": ")) {
        EXPECT_EQ(r.err.rfind("read manifest: " + c.err, 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with(kAdvice)) << r.err;
      } else {
        EXPECT_EQ(r.err, "read manifest: " + c.err + kAdvice);
      }
    }
  }
}

TEST_F(BackupInfoTest, StreamStripsTheManifestAndDecompresses) {
  const std::string data = "zfs stream bytes \x01\x02\x03";
  // 300000 bytes is more than one 256 KiB copy chunk, so the decode loop runs more than once.
  const std::string big(300000, 'q');
  // A length of 0, or of the limit and above, means no manifest, so the file is copied whole,
  // prefix included; a bare gzip file is decoded because its first bytes read as a length far
  // above the limit.
  struct Case {
    const char* what;
    std::string content;
    std::string out;
    std::string err;
  } cases[] = {
      {"gzip after a manifest", withManifest("{}", gzipOf(data)), data, ""},
      {"several members", withManifest("{}", gzipOf(data) + gzipOf(big)), data + big, ""},
      {"uncompressed after a manifest", withManifest(R"({"x":1})", data), data, ""},
      {"one byte", withManifest("{}", "z"), "z", ""},
      {"bare gzip, no manifest", gzipOf(data), data, ""},
      {"zero length: the whole file", std::string(4, '\0') + data, std::string(4, '\0') + data, ""},
      {"limit is no manifest here", prefix(104857600) + data, prefix(104857600) + data, ""},
      {"one above the limit", prefix(104857601) + data, prefix(104857601) + data, ""},
      {"nothing after the manifest", withManifest("{}", ""), "", "read magic: EOF"},
      {"manifest cut short", prefix(100) + "{", "", "skip manifest: EOF"},
      {"no length", "ab", "", "read manifest length: unexpected EOF"},
      {"empty file", "", "", "read manifest length: EOF"},
      {"gzip header cut", withManifest("{}", "\x1f\x8b\x08"), "", "open gzip: unexpected EOF"},
      {"gzip method", withManifest("{}", std::string("\x1f\x8b\x01\0\0\0\0\0\0\0", 10)), "", "open gzip: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    // Stream mode in every case, with the other flags set to show that they change nothing.
    auto r = run(file(c.content), true, true, true);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  // What came before damage stays written; the error is the decoder's own.
  std::string damaged = gzipOf(big);
  // size - 5 is the last byte of the trailer's CRC-32, so all the data decodes before the check
  // fails.
  damaged[damaged.size() - 5] ^= 0x40;
  auto r = run(file(withManifest("{}", damaged)), false, false, true);
  EXPECT_EQ(r.err, "gzip: invalid checksum");
  EXPECT_EQ(r.out, big);
  auto cut = gzipOf(big);
  // Dropping the trailer's 4-byte size field leaves a stream that ends early.
  r = run(file(withManifest("{}", cut.substr(0, cut.size() - 4))), false, false, true);
  EXPECT_EQ(r.err, "unexpected EOF");
}

TEST_F(BackupInfoTest, FileProblemsAndTheFileStaysAsItWas) {
  // The empty path is refused before anything is opened.
  EXPECT_EQ(run("", false, false, false).err, "backup file path is required");
  EXPECT_EQ(run(dir_ + "/nope", false, false, true).err,
            "open file: open " + dir_ + "/nope: no such file or directory");
  // Opening a directory read-only succeeds; the first read fails, and stream mode reports it as
  // the length read.
  EXPECT_EQ(run(dir_, false, false, true).err, "read manifest length: read " + dir_ + ": is a directory");
  const std::string content = withManifest(kReportManifest, gzipOf("abc"));
  const std::string path = file(content);
  // Read-only permissions show that both modes succeed without write access.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  for (bool s : {false, true}) EXPECT_EQ(run(path, true, false, s).err, "");
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Modification time and content are compared to show that nothing was written to the file.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), content);
}

}  // namespace
}  // namespace ovra::cli
