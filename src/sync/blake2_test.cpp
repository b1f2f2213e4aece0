#include "sync/blake2.h"

#include <array>
#include <vector>

#include "sync/blake2b_multi.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

namespace ovra::sync {
namespace {

std::string sodiumHex(std::string_view data) {
  unsigned char out[32];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), nullptr, 0);
  return hexLower(out, sizeof out);
}

TEST(Blake2b256, KnownDigests) {
  Blake2b256 h;
  EXPECT_EQ(h.finishHex(), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  h.update("abc", 3);
  EXPECT_EQ(h.finishHex(), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

TEST(Blake2b256, AgreesWithLibsodiumForEveryLengthAndSplit) {
  std::mt19937 rng(99);
  std::string data(1000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  // Every length across the first blocks, fed whole and in uneven pieces: block edges and the
  // held-back last block are where a compression function goes wrong.
  for (size_t len = 0; len <= 600; ++len) {
    const std::string_view in(data.data(), len);
    Blake2b256 whole;
    whole.update(in.data(), in.size());
    const std::string want = sodiumHex(in);
    ASSERT_EQ(whole.finishHex(), want) << "length " << len;
    Blake2b256 pieces;
    size_t pos = 0, step = 1;
    while (pos < len) {
      const size_t n = std::min(step, len - pos);
      pieces.update(in.data() + pos, n);
      pos += n;
      step = step * 3 % 131 + 1;
    }
    ASSERT_EQ(pieces.finishHex(), want) << "length " << len << " in pieces";
  }
}

}  // namespace
}  // namespace ovra::sync

namespace ovra::sync {
namespace {

TEST(Blake2bMany, LanesAgreeWithOneAtATime) {
  std::mt19937 rng(5);
  std::string data(300000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const auto* base = reinterpret_cast<const uint8_t*>(data.data());
  // Lengths on and around block edges, split into two pieces at every kind of place (inside a
  // block, on its edge, empty first or second piece), in batches that leave lanes idle.
  for (int round = 0; round < 40; ++round) {
    const size_t n = 1 + rng() % 11;
    std::vector<blake2b::Job> jobs(n), want(n);
    std::vector<std::array<uint8_t, 32>> got(n), ref(n);
    for (size_t i = 0; i < n; ++i) {
      static const size_t edges[] = {0, 1, 127, 128, 129, 255, 256, 257, 2048, 65536};
      const size_t len = rng() % 3 == 0 ? edges[rng() % 10] : rng() % 70000;
      const size_t off = rng() % (data.size() - len);
      const size_t split = rng() % 4 == 0 ? (len / 128) * 128 : (len ? rng() % (len + 1) : 0);
      blake2b::Job j;
      j.count = rng() % 5 == 0 ? 1 : 2;
      if (j.count == 1) {
        j.pieces[0] = {base + off, len};
      } else {
        j.pieces[0] = {base + off, split};
        j.pieces[1] = {base + off + split, len - split};
      }
      jobs[i] = j;
      jobs[i].out = got[i].data();
      want[i] = j;
      want[i].out = ref[i].data();
    }
    blake2b::digestMany(jobs.data(), n);
    blake2b::digestManyScalar(want.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], ref[i]) << "round " << round << " job " << i;
  }
}

}  // namespace
}  // namespace ovra::sync
