// Routes WebSocket upgrades under /api/v1/vms/<id>/<kind> to the channel kind registered for
// <kind>. The checks every channel needs (method, token, ovra id, ovra running) are made here
// once, so a channel kind only ever sees authorised clients of a running ovra.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "devserver/channel.h"
#include "devserver/service.h"

namespace ovra::devserver {

// Makes the handler of a new channel to the ovra `vmId`.
using ChannelFactory =
    std::function<std::shared_ptr<ChannelHandler>(const std::string& vmId, std::shared_ptr<Channel> ch)>;

class ChannelRouter {
 public:
  explicit ChannelRouter(Service& service) : service_(service) {}
  // `kind` is the last path segment ("shell", "proxy", "sync").
  // `messageLimit`: largest message a client of this kind may send (0: the server's default).
  void add(std::string kind, ChannelFactory factory, size_t messageLimit = 0) {
    kinds_[std::move(kind)] = {std::move(factory), messageLimit};
  }
  UpgradeHook hook();

 private:
  Service& service_;
  std::map<std::string, std::pair<ChannelFactory, size_t>> kinds_;
};

// The path of a request target split into decoded segments (the query is dropped); nullopt when a
// segment holds a malformed percent-escape. Empty segments are skipped.
std::optional<std::vector<std::string>> decodePath(std::string_view target);

}  // namespace ovra::devserver
