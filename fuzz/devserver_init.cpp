// The devserver's decoders of the first message of the proxy, sync and shell channels, on text and
// binary messages alike.
#include "devserver/proxy_channel.h"
#include "devserver/sync_channel.h"
#include "devserver/terminals.h"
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
  // The shell channel parses a text message as JSON and decodes an object.
  if (text) {
    devserver::ojson j = devserver::ojson::parse(msg, nullptr, false);
    if (j.is_object()) {
      if (auto r = devserver::decodeShellRequest(j, {"backup", "restore"})) {
        using K = devserver::ShellRequest::Kind;
        FUZZ_CHECK(r->cols >= 1 && r->cols <= 10000 && r->rows >= 1 && r->rows <= 10000);
        FUZZ_CHECK(!r->term.empty() && r->term.size() <= 64);
        FUZZ_CHECK(r->kind != K::Exec || !r->command.empty());
        FUZZ_CHECK(r->kind != K::Attach || !r->session.empty());
        FUZZ_CHECK(r->kind != K::Handoff || r->handoff == "backup" || r->handoff == "restore");
        FUZZ_CHECK(r->session.find('/') == std::string::npos);
      }
    }
  }
  return 0;
}
