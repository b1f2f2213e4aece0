// `proxy`: a local TCP listener whose connections are each carried over a proxy channel of their
// own to a host and port as seen from inside an ovra. Runs until the first SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/options.h"

namespace ovra::cli {

Error proxyVM(ProxyConfig* cfg);

// port | local:remote | local:host:remote; the host defaults to "localhost".
struct ProxySpec {
  int localPort = 0;
  std::string remoteHost;
  std::uint32_t remotePort = 0;
};
Result<ProxySpec> parseProxySpec(std::string_view spec);

// The first message on each proxy channel: {"proxy_host":...,"proxy_port":...}.
std::string proxyInitMessage(const std::string& host, std::uint32_t port);

// A log line as the proxy writes it to standard error: the local date and time
// ("2006/01/02 15:04:05 "), the message, a line feed.
std::string proxyLogLine(std::string_view message);

}  // namespace ovra::cli
