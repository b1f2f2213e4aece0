// The sync channel's JSON records: manifest, chunk checksums and delete list. Whatever decodes
// encodes to JSON that decodes to the same record.
#include "fuzz_util.h"
#include "sync/wire_json.h"

using namespace ovra;

namespace {

bool same(const sync::Manifest& a, const sync::Manifest& b) { return sync::toJson(a) == sync::toJson(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  if (auto m = sync::parseManifest(in)) {
    std::string json = sync::toJson(*m);
    auto back = sync::parseManifest(json);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(same(*m, *back));
  }
  if (auto c = sync::parseFileChunkChecksums(in)) {
    std::string json = sync::toJson(*c);
    auto back = sync::parseFileChunkChecksums(json);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(sync::toJson(*back) == json);
  }
  if (auto p = sync::parsePathList(in)) {
    std::string json = sync::toJson(*p);
    auto back = sync::parsePathList(json);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(sync::toJson(*back) == json);
  }
  return 0;
}
