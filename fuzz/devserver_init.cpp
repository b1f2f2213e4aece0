// The devserver's decoders of the first message of the proxy and sync channels, on text and
// binary messages alike.
#include "devserver/proxy_channel.h"
#include "devserver/sync_channel.h"
#include "fuzz_util.h"

using namespace ovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool text = data[0] & 1;
  std::string msg(fuzz::bytes(data + 1, size - 1));

  if (auto p = devserver::parseProxyInit(msg)) {
    FUZZ_CHECK(!p->host.empty() && p->port != 0);
  }
  if (auto s = devserver::parseSyncInit(text, msg)) {
    FUZZ_CHECK(text);
    FUZZ_CHECK(s->path.find('\0') == std::string::npos);
  }
  return 0;
}
