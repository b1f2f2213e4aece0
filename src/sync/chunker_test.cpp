/*
 * Tests the content-defined chunker against a byte-by-byte reference built from the ring-buffer
 * hash, and checks its fixed parameters, known chunk vectors, digests and JSON form.
 * referenceChunks is the model: each ChunkFile result, from small files up to ones large enough
 * for the pipelined path, must equal it chunk for chunk. detail::findCutFast is held to
 * detail::findCutScalar over random windows. The JSON tests pin the exact wire text of
 * FileChunkChecksums and which inputs the parser refuses.
 */
#include "sync/chunker.h"

#include <gtest/gtest.h>

#include <random>

#include "sync/blake2.h"
#include "sync/test_util.h"
#include "sync/wire_json.h"

namespace ovra::sync {

// Readable failure output: offset, size and the start of the digest.
void PrintTo(const ChunkChecksum& c, std::ostream* os) {
  *os << "{" << c.Offset << "," << c.Size << "," << c.Hash.substr(0, 12) << "}";
}

namespace {

using testing::TempDir;

// The cut rules written out byte by byte with the ring-buffer hash, independent of the fast
// path in ChunkFile (which skips the first bytes of every chunk and reads the window from its
// data buffer).
std::vector<ChunkChecksum> referenceChunks(std::string_view data) {
  // One pass over the data builds each chunk's offset, size and digest; start is the chunk's first
  // byte and size counts the bytes taken since.
  std::vector<ChunkChecksum> out;
  buzhash h;
  Blake2b256 digest;
  int64_t start = 0, size = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    digest.update(&data[i], 1);
    h.update(static_cast<uint8_t>(data[i]));
    ++size;
    // A cut falls after the current byte when the chunk reaches 65536 bytes, or when it has at
    // least 2048 bytes and the hash's low 13 bits are zero. For example, 200000 zero bytes hash to
    // 0 once 64 are in the window, so every chunk ends at exactly 2048.
    if (size >= ChunkMaxSize || (size >= ChunkMinSize && (h.hash & ChunkMask) == 0)) {
      // The digest is not re-created between chunks, so each finishHex must leave it ready for the
      // next chunk for the comparison with ChunkFile to hold.
      out.push_back({start, static_cast<int32_t>(size), digest.finishHex()});
      // The window starts empty in each chunk, so no byte of the previous chunk affects where the
      // next cut falls.
      h.reset();
      start = static_cast<int64_t>(i) + 1;
      size = 0;
    }
  }
  // A tail shorter than the minimum still becomes a chunk; empty data yields an empty list.
  if (size > 0) out.push_back({start, static_cast<int32_t>(size), digest.finishHex()});
  return out;
}

// Compares chunk lists and reports the first difference rather than two long dumps.
void expectSameChunks(const std::vector<ChunkChecksum>& got, const std::vector<ChunkChecksum>& want) {
  // A size mismatch is reported, and the common prefix is still compared to locate the first
  // differing chunk.
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (!(got[i] == want[i])) {
      ADD_FAILURE() << "first difference at chunk " << i << " of " << want.size() << ": got "
                    << ::testing::PrintToString(got[i]) << ", want "
                    << ::testing::PrintToString(want[i]);
      return;
    }
  }
}

std::vector<int32_t> sizesOf(const FileChunkChecksums& c) {
  std::vector<int32_t> s;
  for (const auto& ch : c.Chunks) s.push_back(ch.Size);
  return s;
}

// Offsets must be contiguous from 0 and sum to the file size, each hash must be 64 characters, and
// no chunk may exceed the maximum; an empty list passes only for a zero-length file.
void expectInvariants(const FileChunkChecksums& c, size_t fileSize) {
  int64_t next = 0;
  for (size_t i = 0; i < c.Chunks.size(); ++i) {
    const auto& ch = c.Chunks[i];
    EXPECT_EQ(ch.Offset, next) << "chunk " << i;
    EXPECT_LE(ch.Size, ChunkMaxSize);
    if (i + 1 < c.Chunks.size()) {
      // Only the last chunk may fall short of the minimum.
      EXPECT_GE(ch.Size, ChunkMinSize) << "chunk " << i;
    }
    EXPECT_EQ(ch.Hash.size(), 64u);
    next += ch.Size;
  }
  EXPECT_EQ(next, static_cast<int64_t>(fileSize));
}

// The table values are fixed so both sides of a sync hash identically; any change to the generator
// shows up here.
TEST(BuzhashTable, MatchesCheckValues) {
  const auto& t = buzhashTable();
  EXPECT_EQ(t[0], 0xA1E095C2u);
  EXPECT_EQ(t[1], 0x1B07E2A7u);
  EXPECT_EQ(t[2], 0x4C842C66u);
  EXPECT_EQ(t[3], 0x1C7E09D4u);
  EXPECT_EQ(t[255], 0x27656F8Fu);
}

TEST(Buzhash, RunOfOneByteValueCancelsToZeroAndResetRestoresStart) {
  buzhash h;
  for (int i = 0; i < 63; ++i) h.update(0x5A);
  EXPECT_NE(h.hash, 0u);  // not yet a full window
  // The 64th equal byte completes the window, and from then on a run of one value keeps the hash
  // at zero.
  h.update(0x5A);
  EXPECT_EQ(h.hash, 0u);
  for (int i = 0; i < 100; ++i) {
    h.update(0x5A);
    EXPECT_EQ(h.hash, 0u);
  }
  h.update(0x01);
  EXPECT_NE(h.hash, 0u);
  h.reset();
  EXPECT_EQ(h.hash, 0u);
  EXPECT_EQ(h.pos, 0);
  EXPECT_EQ(h.count, 0);
  for (uint8_t b : h.window) EXPECT_EQ(b, 0);
  // After reset a single byte hashes to its table entry, proving no earlier state survives.
  h.update(7);
  EXPECT_EQ(h.hash, buzhashTable()[7]);
}

TEST(Buzhash, LeavingByteCancelsAfterSixtyFourSteps) {
  // Once the window is full the hash depends only on the last 64 bytes, whatever came before.
  std::mt19937 rng(7);
  std::string tail(64, '\0');
  for (auto& c : tail) c = static_cast<char>(rng());
  buzhash a, b;
  for (int i = 0; i < 1000; ++i) a.update(static_cast<uint8_t>(rng()));
  for (char c : tail) {
    a.update(static_cast<uint8_t>(c));
    b.update(static_cast<uint8_t>(c));
  }
  EXPECT_EQ(a.hash, b.hash);
}

struct VectorCase {
  const char* name;
  std::string data;
  std::vector<int32_t> sizes;
};

// Expected sizes are derived by hand: zeros cut at every minimum, mod256 repeats every 256 bytes
// and never meets the mask, so it cuts only at the maximum.
TEST(ChunkFile, KnownVectors) {
  std::string mod256(140000, '\0');
  for (size_t i = 0; i < mod256.size(); ++i) mod256[i] = static_cast<char>(i % 256);
  // 200000 zero bytes give 97 chunks of 2048 (198656 bytes) and a final 1344.
  std::vector<int32_t> zeros(97, 2048);
  zeros.push_back(1344);
  // For mod256: 65536 + 65536 = 131072, leaving 140000 - 131072 = 8928.
  const std::vector<VectorCase> cases = {
      {"zeros", std::string(200000, '\0'), zeros},
      {"mod256", mod256, {65536, 65536, 8928}},
      {"lcg", testing::lcgData(100000), {37288, 34885, 11390, 9452, 6985}},
      {"one", std::string("x"), {1}},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(d / c.name, c.data);
    auto r = ChunkFile(d / c.name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sizesOf(*r), c.sizes);
    expectInvariants(*r, c.data.size());
    // Beyond the sizes, offsets and digests must match the reference exactly.
    EXPECT_EQ(r->Chunks, referenceChunks(c.data));
  }
  auto z = ChunkFile(d / "zeros");
  ASSERT_TRUE(z);
  // The last zeros chunk starts right after the 97 full ones, at 97 * 2048.
  EXPECT_EQ(z->Chunks.back().Offset, 198656);
}

// Each chunk digest is compared with a BLAKE2b-256 digest computed by a separate tool over the
// same byte range.
TEST(ChunkFile, DigestsMatchTheStandardTool) {
  TempDir d;
  const std::string data = testing::writeLcgFile(d / "lcg", 100000);
  auto r = ChunkFile(d / "lcg");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Chunks.size(), 5u);
  for (const auto& ch : r->Chunks) {
    EXPECT_EQ(ch.Hash, testing::b2sumOf(std::string_view(data).substr(
                           static_cast<size_t>(ch.Offset), static_cast<size_t>(ch.Size))));
  }
  testing::writeFile(d / "one", "x");
  auto one = ChunkFile(d / "one");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Chunks.size(), 1u);
  EXPECT_EQ(one->Chunks[0], (ChunkChecksum{0, 1, testing::b2sumOf("x")}));
}

TEST(ChunkFile, FastPathAgreesWithByteByByteRules) {
  // Sizes around the read buffer and the size limits, random data with rare natural cuts,
  // and data made of runs (cuts at the minimum size, also right across buffer edges).
  std::mt19937_64 rng(12345);
  TempDir d;
  // The last two sizes take the pipelined path (two threads, 1 MiB blocks).
  const size_t sizes[] = {2047,        2048,    2049,     65535,    65536,
                          65537,       131072 + 63, 1 << 20, 3000001, kPipelineThreshold,
                          (9 << 20) + 4321};
  int n = 0;
  for (size_t size : sizes) {
    // Kind 0 is random bytes, kind 1 puts a 5000-byte zero run in every third block of 5000 so
    // cuts land at the minimum, and kind 2 draws from four values so cuts come often.
    for (int kind = 0; kind < 3; ++kind) {
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) {
        switch (kind) {
          case 0: data[i] = static_cast<char>(rng()); break;
          case 1: data[i] = static_cast<char>((i / 5000) % 3 == 0 ? 0 : rng()); break;
          default: data[i] = static_cast<char>(rng() % 4); break;
        }
      }
      SCOPED_TRACE(testing::shellQuote(std::to_string(size) + " kind " + std::to_string(kind)));
      const std::string path = d / ("f" + std::to_string(n++));
      testing::writeFile(path, data);
      auto r = ChunkFile(path);
      ASSERT_TRUE(r) << r.error().message();
      expectInvariants(*r, size);
      // Invariants are checked first so a structural error is named before a chunk-by-chunk
      // mismatch.
      expectSameChunks(r->Chunks, referenceChunks(data));
    }
  }
}

TEST(CutSearch, VectorFormAgreesWithPlainForm) {
  // Windows of every length from 0 to a few hundred and beyond, at every alignment, over data
  // whose cuts come often (few byte values) and rarely (random bytes).
  std::mt19937 rng(31);
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<uint8_t> data(1 << 16);
    for (auto& b : data) b = static_cast<uint8_t>(kind == 0 ? rng() % 3 : rng());
    for (int round = 0; round < 3000; ++round) {
      // Starting at 64 or later keeps the 64 bytes before each examined position inside the
      // buffer.
      const size_t from = 64 + rng() % 30000;
      // Odd rounds use short ranges of under 300 bytes, even rounds long ones; both stay inside
      // the 65536-byte buffer.
      const size_t len = round % 2 ? rng() % 300 : rng() % 30000;
      const uint8_t* f = data.data() + from;
      const uint8_t* last = f + len;
      // Both forms start from the same arbitrary hash and must return the same cut and leave the
      // same hash behind.
      uint32_t h0 = static_cast<uint32_t>(rng());
      uint32_t h1 = h0;
      const uint8_t* a = detail::findCutScalar(f, last, h0);
      const uint8_t* b = detail::findCutFast(f, last, h1);
      ASSERT_EQ(a, b) << "kind " << kind << " round " << round;
      ASSERT_EQ(h0, h1) << "kind " << kind << " round " << round;
    }
  }
}

TEST(ChunkFile, EmptyFileNameAndErrors) {
  TempDir d;
  testing::makeDirs(d / "sub/dir");
  testing::writeFile(d / "sub/dir/data.bin", "abc");
  auto r = ChunkFile(d / "sub/dir/data.bin");
  ASSERT_TRUE(r);
  // Path keeps only the last path element, not the directories.
  EXPECT_EQ(r->Path, "data.bin");

  testing::writeFile(d / "empty", "");
  auto e = ChunkFile(d / "empty");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Chunks.empty());
  // An empty chunk list is written as null, not as an empty array.
  EXPECT_EQ(toJson(*e), R"({"p":"empty","c":null})");

  auto missing = ChunkFile(d / "nope");
  ASSERT_FALSE(missing);
  // The open error names the full path that was given.
  EXPECT_EQ(missing.error().message(), "open " + (d / "nope") + ": no such file or directory");
}

TEST(ChunkChecksumsJson, ExactFormAndRoundTrip) {
  FileChunkChecksums c{"data.bin", {{0, 19704, "D1"}, {19704, 5847, "D2"}}};
  const std::string json = toJson(c);
  // Fields use one-letter keys: p for the path, c for the chunks, and o, s, h for offset, size and
  // hash.
  EXPECT_EQ(json, R"({"p":"data.bin","c":[{"o":0,"s":19704,"h":"D1"},{"o":19704,"s":5847,"h":"D2"}]})");
  auto back = parseFileChunkChecksums(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  // Names that are not valid UTF-8 are written with the replacement character, never refused.
  FileChunkChecksums odd{std::string("a\xff<b>&\n\"", 8), {}};
  EXPECT_EQ(toJson(odd), R"({"p":"a\ufffd\u003cb\u003e\u0026\n\"","c":null})");
}

TEST(ChunkChecksumsJson, ParseRejectsWrongTypesAndRanges) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"p":"x","c":null})", true},
      {R"({"p":"x","c":[{"o":1,"s":2,"h":"h","extra":1}],"z":2})", true},
      {R"({"p":"x","c":[{"o":"1","s":2,"h":"h"}]})", false},
      {R"({"p":"x","c":[{"o":1,"s":4294967296,"h":"h"}]})", false},
      {R"({"p":"x","c":[{"o":1,"s":2.5,"h":"h"}]})", false},
      {R"({"p":5})", false},
      {R"({"p":"x","c":{}})", false},
      {R"([1,2])", false},
      {R"({"p":"x")", false},
  };
  // Unknown fields are ignored; wrong types, a size beyond int32, fractional numbers, a non-object
  // top level and cut-off input are refused.
  for (const auto& c : cases) {
    auto r = parseFileChunkChecksums(c.json);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.json;
  }
  // Empty input fails with the end-of-input message rather than a type error.
  auto empty = parseFileChunkChecksums("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace ovra::sync
