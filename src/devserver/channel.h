// A WebSocket connection as the service's channel logic sees it: whole messages in, whole messages
// out, without any networking types. The server implements Channel over Beast and calls the
// ChannelHandler it was given on the connection's strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devserver/service.h"

namespace ovra::devserver {

class Channel {
 public:
  virtual ~Channel() = default;
  // Queue one whole message; safe from any thread. Messages go out in the order queued.
  virtual void sendText(std::string msg) = 0;
  virtual void sendBinary(std::string msg) = 0;
  // Sends a close frame with `code` and `reason` after everything queued before it.
  virtual void close(uint16_t code, std::string reason) = 0;
  // Bytes queued but not yet written; producers stop reading their source above a high-water mark
  // and continue when the handler's onDrained is called.
  virtual size_t pendingBytes() const = 0;
  // Stops delivering incoming messages until called with false (the consumer cannot keep up).
  virtual void setReadPaused(bool paused) = 0;
};

class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  virtual void onMessage(bool text, std::string data) = 0;
  // The peer closed the channel (code and reason of its close frame, 1005 and "" when it sent
  // none) or the connection failed. No call follows.
  virtual void onClosed(uint16_t code, std::string reason) = 0;
  // The send queue fell below kChannelLowWater after having been above kChannelHighWater.
  virtual void onDrained() {}
};

constexpr size_t kChannelHighWater = 1 << 20;
constexpr size_t kChannelLowWater = 256 << 10;

// What the server does with an upgrade request: refuse it with an HTTP status and an error text,
// or accept it and create the handler for the new channel.
struct UpgradeDecision {
  int status = 101;
  std::string error;
  std::function<std::shared_ptr<ChannelHandler>(std::shared_ptr<Channel>)> make;
  // Largest message accepted from the client; 0 for the server's default.
  size_t messageLimit = 0;
};
using UpgradeHook = std::function<UpgradeDecision(const HttpRequest&)>;

}  // namespace ovra::devserver
