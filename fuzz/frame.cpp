// The sync channel's framing: the length-prefixed frame and the download's delete-list reader.
#include <cstring>

#include "cli/sync.h"
#include "fuzz_util.h"
#include "sync/delta.h"

using namespace ovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  auto payload = sync::DecodeLengthPrefixed(in);
  if (payload) {
    // The payload lies inside the input, right after the prefix, and has the announced length.
    FUZZ_CHECK(size >= 4);
    uint32_t n = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    FUZZ_CHECK(payload->size() == n);
    FUZZ_CHECK(payload->data() == in.data() + 4);
    // Framing the payload again gives the same prefix and payload.
    std::string again = sync::EncodeLengthPrefixed(*payload);
    FUZZ_CHECK(again.size() == 4 + n && std::memcmp(again.data(), data, 4 + size_t(n)) == 0);
    std::string inPlace(*payload);
    sync::FrameInPlace(inPlace);
    FUZZ_CHECK(inPlace == again);
  } else {
    FUZZ_CHECK(size < 4 || size < 4 + size_t((uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) |
                                             (uint32_t(data[2]) << 8) | data[3]));
  }
  // A delete list is a frame that fills the message exactly.
  if (cli::isDeleteList(in)) FUZZ_CHECK(payload && payload->size() + 4 == size && !payload->empty());
  return 0;
}
