/*
 * Splits a request target into decoded path segments and builds an upgrade hook from the
 * registered channel kinds. The hook checks, in this order, path shape, kind, method, token, ovra
 * id and running status. Only the 101 decision carries a callback, which binds the ovra id to the
 * kind's factory; every refusal carries nullptr.
 */
#include "devserver/channels.h"

#include "base/quote.h"
#include "devserver/fsutil.h"

namespace ovra::devserver {

std::optional<std::vector<std::string>> decodePath(std::string_view target) {
  // Everything from the first '?' on is dropped; with no '?', find gives npos and substr keeps the
  // whole target.
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> segs;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty segments are skipped, so "/api//v1/" gives ["api", "v1"].
    if (j > i) {
      auto dec = percentDecode(path.substr(i, j - i), false);
      if (!dec) return std::nullopt;
      segs.push_back(std::move(*dec));
    }
    i = j + 1;
  }
  return segs;
}

UpgradeHook ChannelRouter::hook() {
  return [this](const HttpRequest& req) -> UpgradeDecision {
    auto segs = decodePath(req.target);
    if (!segs) return {400, "invalid percent-encoding in path", nullptr};
    if (segs->size() != 5 || (*segs)[0] != "api" || (*segs)[1] != "v1" || (*segs)[2] != "vms") {
      return {404, "not found", nullptr};
    }
    auto kind = kinds_.find((*segs)[4]);
    // The kind is looked up before the method and token checks, so an unknown kind is 404 for any
    // method and any client.
    if (kind == kinds_.end()) return {404, "not found", nullptr};
    if (req.method != "GET") return {405, "method not allowed", nullptr};
    if (!service_.authorized(req.authorization)) {
      return {401, "unauthorized: missing or invalid token (run 'ovra login')", nullptr};
    }
    const std::string& id = (*segs)[3];
    // The id is validated only after the token check.
    if (!validName(id)) return {400, fmt::format("invalid ovra id {}", quote(id)), nullptr};
    auto vm = service_.findVm(id);
    if (!vm) return {404, fmt::format("ovra {} not found", id), nullptr};
    if (vm->status != "running") {
      return {409, fmt::format("ovra {} is not running (status: {})", id, vm->status), nullptr};
    }
    // The factory and id are copied into the callback so it outlives this request; the pair's
    // second member is the kind's message limit.
    ChannelFactory make = kind->second.first;
    return {101, "", [make, id](std::shared_ptr<Channel> ch) { return make(id, std::move(ch)); },
            kind->second.second};
  };
}

}  // namespace ovra::devserver
