// Port forwarding: each proxy channel carries one TCP connection, which the devserver opens to the
// host and port named in the channel's first message, as seen from the devserver's own host.
// Bytes travel both ways in binary messages; an empty message from the client ends the sending side
// of the target connection. When the target ends its side the client hears an exit message, and
// when the channel ends the target connection is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devserver/channels.h"
#include "devserver/service.h"

namespace boost::asio {
class io_context;
}

namespace ovra::devserver {

// The target named by a proxy channel's first message.
struct ProxyTarget {
  std::string host;
  uint16_t port = 0;
};
// Reads {"proxy_host": "...", "proxy_port": N}; the error text is what the client is told.
Result<ProxyTarget> parseProxyInit(std::string_view text);

class ProxyChannels {
 public:
  // Target connections run on `ioc`, the server's own event loop, so that bytes pass between a
  // channel and its target without waking another thread.
  ProxyChannels(Service& service, boost::asio::io_context& ioc);
  ~ProxyChannels();
  ProxyChannels(const ProxyChannels&) = delete;
  ProxyChannels& operator=(const ProxyChannels&) = delete;

  ChannelFactory channelFactory();

  // Largest binary message sent; clients read at most 32768 bytes per message.
  static constexpr size_t kMaxChunk = 32768;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::devserver
