#include "sync/blake2.h"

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
