// The devserver's request handling: the router's path decoding, query strings, the login form
// body, the refusals of requests without a valid token and, with the token the service issued,
// the ovra routes (one ovra exists), on requests made from arbitrary input (method selector,
// target up to the first line feed, body).
#include "devserver/channels.h"
#include "devserver/service.h"
#include "fuzz_util.h"

using namespace ovra;
using namespace ovra::devserver;

namespace {

constexpr std::string_view kToken = "fuzz-token";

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
      // The token the service issued, as a login leaves it.
      dir.write("data/tokens.json", "{\"tokens\":[{\"hash\":\"" + tokenHash(kToken) + "\",\"created_at\":\"\"}]}\n");
      service = std::make_unique<Service>(opts);
      if (!service->open()) fuzz::broken("service open");
      HttpRequest create;
      create.method = "POST";
      create.target = "/api/v1/vms";
      create.authorization = "Bearer " + std::string(kToken);
      create.body = R"({"name":"box"})";
      const int status = service->handle(create).status;
      if (status != 200 && status != 201 && status != 409) fuzz::broken("create the ovra");
      HttpRequest get = create;
      get.method = "GET";
      get.target = "/api/v1/vms/box";
      get.body.clear();
      if (service->handle(get).status != 200) fuzz::broken("the issued token reaches the ovra");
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
  // With the issued token every route is reached, except creation: a created ovra's init script
  // would run as a process of this machine. Only "POST" reaches it, so POST goes without a token.
  if ((data[0] & 32) && req.method != std::string_view("POST")) req.authorization = "Bearer " + std::string(kToken);

  if (auto segs = decodePath(req.target)) {
    for (const auto& s : *segs) FUZZ_CHECK(!s.empty());
  }
  (void)percentDecode(req.target, data[0] & 16);

  HttpResponse resp = world.get().handle(req);
  FUZZ_CHECK(resp.status >= 200 && resp.status <= 599);
  return 0;
}
