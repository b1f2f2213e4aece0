// Which Host headers the login pages and the login requests answer to. Those need no token, so a
// web page could otherwise reach them through DNS rebinding (its own name made to resolve to
// 127.0.0.1): the browser then sends that foreign name as the Host, which is refused here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovra::devserver {

// True when `host` (the Host header: name, IPv4 address or [IPv6 address], then ":port" or
// nothing) names this devserver: "localhost", an address in 127.0.0.0/8, [::1], or one of
// `names` (compared in any letter case, a final dot ignored); a port, when given, must be `port`.
bool hostAllowed(std::string_view host, const std::vector<std::string>& names, std::string_view port);

// This machine's own names: its host name and the canonical name that resolves from it.
std::vector<std::string> machineNames();

}  // namespace ovra::devserver
