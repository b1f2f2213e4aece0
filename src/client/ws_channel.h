// A WebSocket channel to the service: one connection, whole messages, safe to use from several
// threads at once (one reader, any number of senders, and anyone may close or drop it).
//
// Every operation blocks its caller until it is done. Sends from several threads are queued and
// written one after another, each as one whole message, so they never interleave on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra::client {

enum class MessageKind { Text, Binary };

struct Message {
  MessageKind kind = MessageKind::Binary;
  std::string data;
};

struct ChannelOptions {
  // Extra handshake headers (the bearer header among them).
  std::map<std::string, std::string> header;
  // Largest message the channel accepts from the peer; a longer one fails the read and the
  // channel is closed with status 1009.
  std::size_t readLimit = 32768;
  // Sets TCP_NODELAY: interactive and tunnelled traffic must not wait for more bytes.
  bool noDelay = true;
};

// Close status codes the commands use.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// A read that ended because the peer closed the channel: the status and reason of its close frame
// (status 1005 when the frame carried none).
struct CloseStatus {
  std::uint16_t code = 0;
  std::string reason;
};

// Identity of the error that read(), send() and close() return once the channel was dropped or
// closed by this side.
extern const Error ErrChannelClosed;
// Cause of the error read() returns when the peer's close frame ended the channel (the status is
// then in closeStatus()).
extern const Error ErrClosedByPeer;

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Connects to a ws:// or wss:// URL (TLS for wss, certificates and host name verified; trusted
  // roots from SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's), through the HTTP proxy
  // the proxy variables name for it, as every request does (see proxy_env.h). Offers no
  // compression and no subprotocol.
  static Result<std::unique_ptr<Channel>> dial(std::string_view url, const ChannelOptions& opts = {});

  // The next whole message. On failure the error tells why; when the peer closed the channel,
  // closeStatus() then returns its status and reason.
  Result<Message> read();

  // Sends one whole message; returns once it is written (or failed).
  Error send(MessageKind kind, std::string_view data);
  Error sendText(std::string_view data) { return send(MessageKind::Text, data); }
  Error sendBinary(std::string_view data) { return send(MessageKind::Binary, data); }

  // Sends a close frame after any queued messages and waits for the peer's answer (at most
  // `wait`), then tears the connection down. A pending read ends with the peer's close status.
  Error close(std::uint16_t code, std::string_view reason,
              std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Sends a close frame with `code` and `reason` after any queued messages, ending only this
  // side's sending: read() goes on returning the peer's messages until the peer's own close frame
  // (or a failure) ends the channel. For exchanges where the close marks the end of this side's
  // data and the peer answers after it. Call it while no read is pending; nothing may be sent
  // afterwards.
  Error closeSend(std::uint16_t code, std::string_view reason);

  // Ends the connection at once without a closing handshake; pending and later operations fail.
  // Safe to call more than once and from any thread.
  void drop();

  // Set once a read failed because the peer closed the channel (or this side's close completed).
  std::optional<CloseStatus> closeStatus() const;

  struct Impl;

 private:
  explicit Channel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Parts of a ws/wss URL as the dialer uses them; exposed for tests.
struct WSURL {
  bool tls = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit port, or 80 / 443
  std::string target;  // path and query, "/" when empty
  std::string hostHeader;
};
Result<WSURL> parseWSURL(std::string_view url);

}  // namespace ovra::client
