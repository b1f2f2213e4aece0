/*
 * Tests GzipReader and GzipWriter against each other and against a member built by hand. The
 * reader is fed through a source that returns a fixed number of bytes per call. Round trips are
 * checked at several step sizes and with several members in a row. Damaged, cut and padded streams
 * must give a specific error text, and open() is tested on its own.
 */
#include "sync/gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "sync/safe_fs.h"

namespace ovra::sync {
namespace {

// A source that hands out `step` bytes per call, so every header field and trailer is split
// across calls somewhere.
GzipReader::Source sourceOf(const std::string& data, size_t step) {
  // std::function may copy the lambda, so the read position is shared rather than captured by
  // value.
  auto pos = std::make_shared<size_t>(0);
  return [data, step, pos](char* buf, size_t cap) -> Result<size_t> {
    // Returns 0 once all data is handed out, which the reader takes as the end of the source.
    const size_t n = std::min({cap, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Reads everything; the error text when reading fails.
std::string readAll(const std::string& stream, size_t step, std::string* err) {
  GzipReader r(sourceOf(stream, step));
  std::string out;
  char buf[1000];
  while (true) {
    auto n = r.read(buf, sizeof buf);
    if (!n) {
      *err = n.error().message();
      return out;
    }
    // A read of 0 is the clean end, so err stays empty.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string gzipOf(const std::string& data, int level = 6) {
  std::string out;
  GzipWriter w([&](std::string_view p) {
    out.append(p);
    return Error();
  }, level);
  EXPECT_FALSE(w.write(data));
  EXPECT_FALSE(w.close());
  return out;
}

// A member written by hand: header with every optional field, raw deflate data from zlib.
std::string handMadeMember(const std::string& data, bool goodHeaderCrc) {
  std::string h("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);  // FHCRC, FEXTRA, FNAME, FCOMMENT
  h += std::string("\x03\0abc", 5);                      // extra field of 3 bytes
  h += std::string("name.txt\0", 9);
  h += std::string("a comment\0", 10);
  const uLong hcrc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
  // XOR with 1 flips one bit of the stored header CRC when goodHeaderCrc is false.
  const unsigned v = (hcrc & 0xffff) ^ (goodHeaderCrc ? 0 : 1);
  h.push_back(static_cast<char>(v & 0xff));
  h.push_back(static_cast<char>(v >> 8));
  z_stream zs{};
  // Negative window bits give raw deflate data, so the header and trailer built here are the only
  // framing.
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound plus some slack lets a single Z_FINISH call complete.
  std::string body(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(body.data());
  zs.avail_out = static_cast<uInt>(body.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  body.resize(zs.total_out);
  deflateEnd(&zs);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  std::string t;
  // CRC and then length, each written little-endian, as the trailer requires.
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>(data.size() >> (8 * i)));
  return h + body + t;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Most bytes are one of four letters, and a byte is random when a draw is divisible by 7. This
  // keeps the data compressible but not trivial.
  for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return s;
}

TEST(Gzip, RoundTripsInPiecesOfAnySize) {
  const std::string data = randomBytes(300000, 1);
  const std::string z = gzipOf(data, 1);
  ASSERT_EQ(z.substr(0, 2), "\x1f\x8b");
  // A step of 1 splits every header and trailer field across calls, and z.size() delivers the
  // whole stream at once.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, z.size()}) {
    std::string err;
    EXPECT_EQ(readAll(z, step, &err), data) << step;
    EXPECT_EQ(err, "") << step;
  }
  std::string err;
  EXPECT_EQ(readAll(gzipOf(""), 3, &err), "");
  EXPECT_EQ(err, "");
}

TEST(Gzip, MembersFollowOneAnother) {
  const std::string a = randomBytes(5000, 2), b = randomBytes(70000, 3);
  std::string err;
  // The last member is empty, so the reader has to continue past a member that produces no output.
  EXPECT_EQ(readAll(gzipOf(a) + handMadeMember(b, true) + gzipOf(""), 5, &err), a + b);
  EXPECT_EQ(err, "");
}

TEST(Gzip, DamageIsReportedNotPassedOn) {
  const std::string data = randomBytes(20000, 4);
  const std::string z = gzipOf(data);
  std::string badCrc = z;
  // The trailer is the last 8 bytes, so size-6 falls in the CRC and size-2 falls in the length.
  badCrc[badCrc.size() - 6] ^= 1;
  std::string badLen = z;
  badLen[badLen.size() - 2] ^= 1;
  std::string badBody = z;
  // Bytes 20 to 59 lie past the 10-byte header written by GzipWriter, inside the deflate data.
  for (size_t i = 20; i < 60; ++i) badBody[i] = '\xff';
  struct Case {
    const char* what;
    std::string stream;
    std::string err;
  } cases[] = {
      {"trailer checksum", badCrc, "gzip: invalid checksum"},
      {"trailer length", badLen, "gzip: invalid checksum"},
      {"cut in the body", z.substr(0, z.size() / 2), "unexpected EOF"},
      {"cut in the trailer", z.substr(0, z.size() - 3), "unexpected EOF"},
      {"garbage after a member", z + "garbage!!!", "gzip: invalid header"},
      {"zero padding after a member", z + std::string(16, '\0'), "gzip: invalid header"},
      {"half a header after a member", z + "\x1f\x8b\x08", "unexpected EOF"},
      {"header checksum", handMadeMember(data, false), "gzip: invalid header"},
      {"compression method", "\x1f\x8b\x07" + z.substr(3), "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    std::string err;
    readAll(c.stream, 9, &err);
    EXPECT_EQ(err, c.err) << c.what;
  }
  std::string err;
  readAll(badBody, 9, &err);
  // The offset depends on where inflate gives up, so only the prefix is compared.
  EXPECT_EQ(err.rfind("flate: corrupt input before offset ", 0), 0u) << err;
}

TEST(Gzip, OpenReadsTheFirstHeaderOnly) {
  GzipReader empty(sourceOf("", 1));
  EXPECT_EQ(empty.open(), ErrEOF);
  // Five bytes of a ten-byte header give ErrUnexpectedEOF, not ErrEOF.
  GzipReader cut(sourceOf(std::string("\x1f\x8b\x08\0\0", 5), 1));
  EXPECT_EQ(cut.open(), ErrUnexpectedEOF);
  // A header alone opens; the missing body shows when reading.
  GzipReader headerOnly(sourceOf(std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), 4));
  EXPECT_FALSE(headerOnly.open());
  char buf[10];
  auto n = headerOnly.read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), ErrUnexpectedEOF);
}

TEST(Gzip, SourceErrorsPassThrough) {
  const Error boom = Error::New("read x: input/output error");
  // The source fails on every call, so open() gets the error at its first fill.
  GzipReader r([&](char*, size_t) -> Result<size_t> { return fail(boom); });
  EXPECT_EQ(r.open(), boom);
}

}  // namespace
}  // namespace ovra::sync
