/*
 * Tests for the delta operation encoding, the length-prefixed frame, ComputeDelta, and ApplyDelta
 * and ApplyDeltaBeneath. A few helpers back the checks: hexOf pins exact byte layouts, and
 * decodeOps turns a delta that ComputeDelta produced into comparable Op values. referenceApply
 * restates the apply rules in memory and serves as the oracle for randomly built deltas. Every
 * apply test also checks tempLeftovers, so a failed or finished apply must leave no ".delta-" file
 * behind. The chunk sizes expected below are what ChunkFile yields for testing::lcgData input.
 */
#include "sync/delta.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <random>

#include "sync/test_util.h"

namespace ovra::sync {
namespace {

using testing::TempDir;

// Two lowercase hex digits per byte, high nibble first, so "ab" becomes "6162".
std::string hexOf(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Names in a folder that look like leftovers of an interrupted apply.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  // An unreadable or missing folder gives an empty list, which the tests treat the same as no
  // leftovers.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (std::string_view(e->d_name).starts_with(".delta-")) out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

// For DATA only the length is kept and the payload is skipped, and b stays 0, so expected values
// are written as {2, n, 0}.
struct Op {
  int code;
  uint64_t a;  // COPY offset, or DATA length
  uint32_t b;  // COPY length
  friend bool operator==(const Op&, const Op&) = default;
};

// The `n`-byte big-endian number at `at` of an op stream.
uint64_t bigEndian(std::string_view d, size_t at, int n) {
  // No bounds check, so the caller must make sure n bytes exist. Example: bytes 00 00 91 a8 with n
  // = 4 give 0x91a8 = 37288.
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d[at + i]);
  return v;
}

// Assumes a well-formed stream: any byte other than OpCopy is read as DATA and lengths are not
// checked, so this is only for deltas ComputeDelta returned. A COPY is 1 + 8 + 4 = 13 bytes and a
// DATA header is 5.
std::vector<Op> decodeOps(std::string_view d) {
  std::vector<Op> ops;
  size_t pos = 0;
  while (pos < d.size()) {
    if (d[pos] == OpCopy) {
      ops.push_back({OpCopy, bigEndian(d, pos + 1, 8), static_cast<uint32_t>(bigEndian(d, pos + 9, 4))});
      pos += 13;
    } else {
      const uint64_t n = bigEndian(d, pos + 1, 4);
      ops.push_back({OpData, n, 0});
      pos += 5 + n;
    }
  }
  return ops;
}

// The delta rules applied in memory: the new content, or nothing for a delta that must fail.
std::optional<std::string> referenceApply(std::string_view old, std::string_view d) {
  std::string out;
  size_t pos = 0;
  while (pos < d.size()) {
    if (d[pos] == OpCopy) {
      // pos < d.size() holds here, so the subtraction cannot wrap.
      if (d.size() - pos < 13) return std::nullopt;
      const uint64_t off = bigEndian(d, pos + 1, 8), len = bigEndian(d, pos + 9, 4);
      // The check is written as off > size or len > size - off, so that off + len never has to be
      // formed. The offset 2^64-1 from appendCopyOp(-1) is rejected without overflow.
      if (off > old.size() || len > old.size() - off) return std::nullopt;
      out.append(old.substr(off, len));
      pos += 13;
    } else if (d[pos] == OpData) {
      if (d.size() - pos < 5) return std::nullopt;
      const uint64_t n = bigEndian(d, pos + 1, 4);
      // The length is compared with the bytes that remain rather than with pos + 5 + n, so a
      // length of 0xffffffff cannot wrap.
      if (n > d.size() - pos - 5) return std::nullopt;
      out.append(d.substr(pos + 5, n));
      pos += 5 + n;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// 37288 is 0x91a8: "01", then sixteen zero digits for the offset, then the length "000091a8", for
// 13 bytes in total.
TEST(DeltaOps, ByteLayout) {
  Bytes d;
  appendCopyOp(d, 0, 37288);
  EXPECT_EQ(hexOf(d), "0100000000000000000000" "91a8");
  d.clear();
  appendCopyOp(d, 0x0102030405060708, 0x7fffffff);
  EXPECT_EQ(hexOf(d), "01" "0102030405060708" "7fffffff");
  d.clear();
  appendDataOp(d, "abc");
  EXPECT_EQ(hexOf(d), "02" "00000003" "616263");
  EXPECT_EQ(hexOf(EncodeLengthPrefixed("")), "00000000");
  EXPECT_EQ(hexOf(EncodeLengthPrefixed("xy")), "00000002" "7879");
  // The 70000-byte payload needs the third prefix byte (0x00011170), and the empty payload checks
  // framing with no data.
  for (const std::string& payload : {std::string(), std::string("xy"), testing::lcgData(70000)}) {
    Bytes framed = payload;
    FrameInPlace(framed);
    EXPECT_EQ(framed, EncodeLengthPrefixed(payload));
  }
}

// The "need" figure is 4 plus the prefix value: 4 + 10 = 14 against 8 bytes present. With
// 0xffffffff it is 4294967299, which shows the sum does not wrap at 32 bits.
TEST(DeltaOps, FrameDecoding) {
  struct Case {
    std::string in;
    std::string payload;
    std::string error;
  };
  const std::string prefix10("\0\0\0\x0a", 4), prefix2("\0\0\0\x02", 4), prefixMax("\xff\xff\xff\xff", 4);
  const Case cases[] = {
      {"abc", "", "data too short for length prefix"},
      {"", "", "data too short for length prefix"},
      {prefix10 + "abcd", "", "data truncated: need 14, have 8"},
      {prefix2 + "abcdef", "ab", ""},
      {prefixMax + "abcd", "", "data truncated: need 4294967299, have 8"},
      {std::string(4, '\0'), "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeLengthPrefixed(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.payload);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A file diffed against its own chunks is five COPYs of 13 bytes, 65 in all. The offsets are
// running sums of the sizes and end at 93015 + 6985 = 100000.
TEST(ComputeDelta, FileAgainstItselfIsAllCopies) {
  TempDir d;
  testing::writeFile(d / "f", testing::lcgData(100000));
  auto old = ChunkFile(d / "f");
  ASSERT_TRUE(old);
  auto delta = ComputeDelta(d / "f", *old);
  ASSERT_TRUE(delta) << delta.error().message();
  EXPECT_EQ(delta->size(), 65u);
  EXPECT_EQ(decodeOps(*delta), (std::vector<Op>{{1, 0, 37288},
                                                {1, 37288, 34885},
                                                {1, 72173, 11390},
                                                {1, 83563, 9452},
                                                {1, 93015, 6985}}));

  // An empty new file has no chunks, so the delta is empty and its frame is just four zero bytes.
  testing::writeFile(d / "empty", "");
  auto e = ComputeDelta(d / "empty", *old);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  EXPECT_EQ(EncodeLengthPrefixed(*e), std::string(4, '\0'));
}

// The 10 bytes go in at 50000, inside the second chunk (37288 to 72173). Only that chunk changes,
// growing from 34885 to 34895, and the chunk boundaries after it stay where they were.
TEST(ComputeDelta, InsertionChangesOnlyTheChunkAroundIt) {
  TempDir d;
  const std::string oldData = testing::lcgData(100000);
  std::string newData = oldData;
  newData.insert(50000, "0123456789");
  testing::writeFile(d / "old", oldData);
  testing::writeFile(d / "new", newData);
  auto old = ChunkFile(d / "old");
  ASSERT_TRUE(old);
  auto chunks = ChunkFile(d / "new");
  ASSERT_TRUE(chunks);
  std::vector<int32_t> sizes;
  for (const auto& c : chunks->Chunks) sizes.push_back(c.Size);
  EXPECT_EQ(sizes, (std::vector<int32_t>{37288, 34895, 11390, 9452, 6985}));

  auto delta = ComputeDelta(d / "new", *old);
  ASSERT_TRUE(delta);
  // 4 COPYs × 13 = 52, plus a DATA header of 5 and 34895 literal bytes, gives 34952.
  EXPECT_EQ(delta->size(), 34952u);
  EXPECT_EQ(decodeOps(*delta), (std::vector<Op>{{1, 0, 37288},
                                                {2, 34895, 0},
                                                {1, 72173, 11390},
                                                {1, 83563, 9452},
                                                {1, 93015, 6985}}));
  // The literal bytes start after the first COPY (13) and the DATA header (5).
  EXPECT_EQ(delta->substr(13 + 5, 34895), newData.substr(37288, 34895));

  // Applied over the old file in place, it yields the new content with the old permissions.
  ::chmod((d / "old").c_str(), 0640);
  // The returned Error tests false on success. Old and new are the same path here, so the file is
  // rewritten in place.
  ASSERT_FALSE(ApplyDelta(d / "old", d / "old", *delta));
  EXPECT_EQ(testing::readFile(d / "old"), newData);
  EXPECT_EQ(testing::permOf(d / "old"), 0640u);
  EXPECT_TRUE(tempLeftovers(d.path()).empty());
}

// 4096 zero bytes form two 2048-byte chunks with the same digest, so every match must point at
// offset 0. In the 200000-byte file, 97 × 2048 = 198656 bytes match, and the 1344-byte tail has
// another digest and goes as DATA: 97 × 13 + 5 + 1344 = 2610 bytes.
TEST(ComputeDelta, RepeatedOldDigestsReferToTheFirstChunk) {
  TempDir d;
  testing::writeFile(d / "old", std::string(4096, '\0'));
  testing::writeFile(d / "new", std::string(200000, '\0'));
  auto old = ChunkFile(d / "old");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->Chunks.size(), 2u);
  EXPECT_EQ(old->Chunks[0].Hash, old->Chunks[1].Hash);
  auto delta = ComputeDelta(d / "new", *old);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->size(), 2610u);
  std::vector<Op> want(97, Op{1, 0, 2048});
  want.push_back({2, 1344, 0});
  EXPECT_EQ(decodeOps(*delta), want);

  // The target's folders "out/sub" do not exist yet, and success is expected.
  ASSERT_FALSE(ApplyDelta(d / "old", d / "out/sub/new", *delta));
  EXPECT_EQ(testing::readFile(d / "out/sub/new"), std::string(200000, '\0'));
}

TEST(ComputeDelta, MissingNewFile) {
  TempDir d;
  // The chunker's open error comes back wrapped with "chunk new file: ".
  auto r = ComputeDelta(d / "nope", FileChunkChecksums{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "chunk new file: open " + (d / "nope") + ": no such file or directory");
}

TEST(ApplyDelta, MalformedDeltasFailAndLeaveTargetAlone) {
  const std::string old = "0123456789";
  struct Case {
    const char* name;
    std::string delta;
    std::string error;
  };
  Bytes validData;
  appendDataOp(validData, "xy");
  Bytes pastEnd;
  appendCopyOp(pastEnd, 5, 6);
  Bytes hugeOffset;
  appendCopyOp(hugeOffset, -1, 1);
  Bytes adjacentPastEnd;  // a run of adjacent ranges whose third reaches past the end
  appendCopyOp(adjacentPastEnd, 0, 3);
  appendCopyOp(adjacentPastEnd, 3, 3);
  appendCopyOp(adjacentPastEnd, 6, 5);
  // The COPY opcode followed by 11 bytes, one short of a full 13-byte instruction.
  const std::string bytes12 = std::string("\x01", 1) + std::string(11, '\0');
  // The position in a message is where the bad item starts. The "later" cases sit at 7, after the
  // 5-byte header and 2 payload bytes of validData. A payload error is reported at 5, where the
  // payload would begin. A COPY error names the offset it asked for: -1 encodes as
  // 18446744073709551615, and in the run of copies it is 6, because 6 + 5 goes past the 10-byte
  // file.
  const std::vector<Case> cases = {
      {"short copy", bytes12, "truncated COPY instruction at 0"},
      {"short data header", std::string("\x02\0\0", 3), "truncated DATA instruction at 0"},
      {"short payload", std::string("\x02\0\0\0\x0a" "abc", 8), "truncated DATA payload at 5"},
      {"huge payload", std::string("\x02\xff\xff\xff\xff" "abc", 8), "truncated DATA payload at 5"},
      {"unknown op", std::string("\x03"), "unknown delta op 0x03 at 0"},
      {"zero op later", validData + std::string("\0", 1), "unknown delta op 0x00 at 7"},
      {"short copy later", validData + std::string("\x01\0", 2), "truncated COPY instruction at 7"},
      {"copy past end", pastEnd, "read old file at 5: EOF"},
      {"copy at max offset", hugeOffset, "read old file at 18446744073709551615: EOF"},
      {"run of copies past end", adjacentPastEnd, "read old file at 6: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::writeFile(d / "old", old);
    testing::writeFile(d / "target", "keep me", 0600);
    Error e = ApplyDelta(d / "old", d / "target", c.delta);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(testing::readFile(d / "target"), "keep me");
    EXPECT_TRUE(tempLeftovers(d.path()).empty());
  }
}

TEST(ApplyDelta, EmptyOperationsAndOpenErrors) {
  TempDir d;
  testing::writeFile(d / "old", "abcdef");
  Bytes delta;
  // DATA and COPY with zero length are both valid. COPY(2, 3) takes "cde", so the result is
  // "cde!".
  appendDataOp(delta, "");
  appendCopyOp(delta, 2, 0);
  appendCopyOp(delta, 2, 3);
  appendDataOp(delta, "!");
  appendCopyOp(delta, 6, 0);  // zero bytes at the very end is still valid
  ASSERT_FALSE(ApplyDelta(d / "old", d / "new", delta));
  EXPECT_EQ(testing::readFile(d / "new"), "cde!");

  // An empty delta has no operations and yields an empty file.
  ASSERT_FALSE(ApplyDelta(d / "old", d / "emptied", ""));
  EXPECT_EQ(testing::readFile(d / "emptied"), "");

  Error e = ApplyDelta(d / "missing", d / "new", delta);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "open old file: open " + (d / "missing") + ": no such file or directory");

  testing::makeDirs(d / "dir");
  // The target is a folder, so the final rename fails, and the temporary file must still be
  // removed.
  e = ApplyDelta(d / "old", d / "dir", delta);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("rename: rename " + d.path() + "/.delta-")) << e.message();
  EXPECT_TRUE(tempLeftovers(d.path()).empty());
}

// The fixed seed 77 makes each run identical. Offsets up to 6000 and lengths up to 3000 against a
// 5000-byte file make some COPYs overrun, and the random byte overwrites and truncation produce
// malformed operations. The target must then hold either referenceApply's result or still read
// "before".
TEST(ApplyDelta, RandomDeltasNeverCorruptTheTarget) {
  TempDir d;
  const std::string old = testing::writeLcgFile(d / "old", 5000);
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    Bytes delta;
    const int ops = static_cast<int>(rng() % 6);
    for (int i = 0; i < ops; ++i) {
      if (rng() % 2) {
        appendCopyOp(delta, static_cast<int64_t>(rng() % 6000), static_cast<int32_t>(rng() % 3000));
      } else {
        appendDataOp(delta, std::string(rng() % 50, 'x'));
      }
    }
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n && !delta.empty(); ++i) {
      delta[rng() % delta.size()] = static_cast<char>(rng());
    }
    if (rng() % 4 == 0 && !delta.empty()) delta.resize(rng() % delta.size());
    testing::writeFile(d / "target", "before");
    Error e = ApplyDelta(d / "old", d / "target", delta);
    const std::optional<std::string> want = referenceApply(old, delta);
    // ApplyDelta must report an error exactly when the reference rejects the delta.
    EXPECT_EQ(static_cast<bool>(e), !want.has_value()) << e.message();
    EXPECT_EQ(testing::readFile(d / "target"), want.value_or("before"));
    EXPECT_TRUE(tempLeftovers(d.path()).empty());
  }
}

// A path that climbs above the base, such as "../outside/victim" or "sub/../../outside/victim", is
// refused before any I/O, and so is ".". The error for "link/victim" names the folder link,
// wrapped in "open old file: ".
TEST(ApplyDeltaBeneath, RefusesPathsOutsideAndThroughLinks) {
  TempDir d;
  testing::makeDirs(d / "base/sub");
  testing::makeDirs(d / "outside");
  testing::writeFile(d / "outside/victim", "outside data");
  testing::writeFile(d / "base/sub/f", "abcdef");
  testing::symlinkTo(d / "outside", d / "base/link");
  testing::symlinkTo(d / "outside/victim", d / "base/sub/final");
  Bytes delta;
  appendDataOp(delta, "new content");

  struct Case {
    const char* rel;
    std::string error;
  };
  const Case cases[] = {
      {"../outside/victim", "invalid delta path: ../outside/victim"},
      {"sub/../../outside/victim", "invalid delta path: sub/../../outside/victim"},
      {".", "invalid delta path: ."},
      {"link/victim", "open old file: symbolic link in path: " + (d / "base/link")},
  };
  for (const auto& c : cases) {
    Error e = ApplyDeltaBeneath(d / "base", c.rel, delta);
    ASSERT_TRUE(e) << c.rel;
    EXPECT_EQ(e.message(), c.error);
  }
  EXPECT_EQ(testing::readFile(d / "outside/victim"), "outside data");

  // Chunking the old copy for the same plan follows the same rule.
  auto sums = ChunkFileBeneath(d / "base", "link/victim");
  ASSERT_FALSE(sums);
  EXPECT_EQ(sums.error().message(), "symbolic link in path: " + (d / "base/link"));
  sums = ChunkFileBeneath(d / "base", "../outside/victim");
  ASSERT_FALSE(sums);
  EXPECT_EQ(sums.error().message(), "invalid delta path: ../outside/victim");
  sums = ChunkFileBeneath(d / "base", "sub/f");
  ASSERT_TRUE(sums);
  EXPECT_EQ(sums->Chunks.size(), 1u);

  // A final link is replaced by the new file; what it pointed at stays as it was.
  ASSERT_FALSE(ApplyDeltaBeneath(d / "base", "sub/final", delta));
  EXPECT_EQ(testing::readFile(d / "outside/victim"), "outside data");
  struct stat st;
  ASSERT_EQ(::lstat((d / "base/sub/final").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::readFile(d / "base/sub/final"), "new content");

  // An absolute path lands below the base, like any other.
  ASSERT_FALSE(ApplyDeltaBeneath(d / "base", "/sub/f", delta));
  EXPECT_EQ(testing::readFile(d / "base/sub/f"), "new content");
}

}  // namespace
}  // namespace ovra::sync
