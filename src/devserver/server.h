// The network side of the devserver: HTTP/1.1 and WebSocket on one port, plain or TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "devserver/channel.h"
#include "devserver/service.h"

namespace boost::asio {
class io_context;
}

namespace ovra::devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string tlsCert;  // both set: serve TLS only
  std::string tlsKey;
  bool allowRemote = false;  // otherwise only loopback addresses may be bound
  int threads = 2;
};

// Parses "HOST:PORT", "[V6]:PORT" or ":PORT" into the options.
Result<void> parseListen(std::string_view addr, ServerOptions& opts);

class Server {
 public:
  Server(Service& service, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void setUpgradeHook(UpgradeHook hook);

  // Binds and listens; afterwards port() and url() are known.
  Result<void> start();
  uint16_t port() const;
  // "http://HOST:PORT" or "https://HOST:PORT".
  std::string url() const;

  // Serves until stop() (callable from any thread, also from a signal-handling thread).
  void run();
  void stop();

  // The event loop the server runs on, for channel kinds that have sockets of their own: work
  // handed between a channel and its socket then stays on the server's threads.
  boost::asio::io_context& ioContext();

  struct Impl;  // public so that the connection classes in the implementation file can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::devserver
