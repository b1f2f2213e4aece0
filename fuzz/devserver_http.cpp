// The devserver's request handling before any ovra is reached: the router's path decoding, query
// strings, the login form body and the refusals of requests without a valid token, on requests
// made from arbitrary input (method selector, target up to the first line feed, body).
#include "devserver/channels.h"
#include "devserver/service.h"
#include "fuzz_util.h"

using namespace ovra;
using namespace ovra::devserver;

namespace {

struct World {
  fuzz::Scratch dir;
  std::unique_ptr<Service> service;
  int uses = 0;

  Service& get() {
    // Login sessions accumulate; a new service now and then keeps memory bounded.
    if (!service || ++uses > 5000) {
      service.reset();
      ServiceOptions opts;
      opts.dataDir = dir.path() + "/data";
      opts.baseURL = "http://127.0.0.1:1";
      service = std::make_unique<Service>(opts);
      if (!service->open()) fuzz::broken("service open");
      uses = 0;
    }
    return *service;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "get"};
  HttpRequest req;
  req.method = kMethods[data[0] & 7];
  std::string_view rest = fuzz::bytes(data + 1, size - 1);
  size_t nl = rest.find('\n');
  req.target = std::string(rest.substr(0, nl));
  if (nl != std::string_view::npos) req.body = std::string(rest.substr(nl + 1));
  if (data[0] & 8) req.authorization = "Bearer " + std::string(rest.substr(0, 16));

  if (auto segs = decodePath(req.target)) {
    for (const auto& s : *segs) FUZZ_CHECK(!s.empty());
  }
  (void)percentDecode(req.target, data[0] & 16);

  HttpResponse resp = world.get().handle(req);
  FUZZ_CHECK(resp.status >= 200 && resp.status <= 599);
  return 0;
}
