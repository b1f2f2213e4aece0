// Helpers the parts of the service share (service*.cpp); not for use elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devserver/service.h"

namespace ovra::devserver {

// One run of an ovra's init script, stopped on shutdown or when the ovra goes away.
struct InitState {
  std::string id;
  uint64_t instance = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread thread;
};

inline constexpr size_t kMaxPassword = 256;
inline constexpr const char* kDefaultImage = "default";
std::string randomPassword();
std::map<std::string, std::string> parseQuery(std::string_view q, bool& ok);
HttpResponse notFoundVm(const std::string& id);
// Parses a request body that must be one JSON object; the 400 answer when it is not.
std::optional<HttpResponse> parseObjectBody(const std::string& body, ojson& out);
// This machine's names, looked up once (at open(), so no request waits for the resolver).
const std::vector<std::string>& ownHostNames();

}  // namespace ovra::devserver
