// A small real HTTP and WebSocket client for the devserver's tests, and a fixture that runs a
// devserver in-process on a free loopback port with a fresh data folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/app.h"
#include "testing/temp_dir.h"

namespace ovra::devserver::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::vector<int> interim;                     // statuses of 1xx answers before the final one
  nlohmann::ordered_json json() const;          // parsed body; discarded (null) when not JSON
};

// One request on a fresh connection. `raw`, when set, is written to the socket as is instead of a
// request built from the other arguments (for malformed requests).
Reply httpRequest(uint16_t port, const std::string& method, const std::string& target,
                  const std::string& token = "", const std::optional<std::string>& body = std::nullopt,
                  const std::map<std::string, std::string>& headers = {});
Reply rawRequest(uint16_t port, const std::string& raw);

struct WsMessage {
  bool text = false;
  std::string data;
};

// A WebSocket client connection. Errors end up in `failed()`; reads return nullopt on close.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  // Returns the HTTP status of a refused upgrade (and its body), 101 on success.
  int connect(uint16_t port, const std::string& target, const std::string& token, std::string* body = nullptr);
  void sendText(const std::string& s);
  void sendBinary(const std::string& s);
  // Next message within `timeoutMs`; nullopt on close, failure or time-out.
  std::optional<WsMessage> read(int timeoutMs = 10000);
  void close(uint16_t code, const std::string& reason);
  // Close code and reason sent by the server, when the last read ended in a close.
  uint16_t closeCode() const;
  std::string closeReason() const;
  bool timedOut() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs Service + Server on 127.0.0.1:0 in a background thread.
class DevServer {
 public:
  explicit DevServer(std::string dataDir, bool autoApprove = true, int initTimeoutSeconds = 300,
                     ServerOptions net = ServerOptions{});
  ~DevServer();
  uint16_t port() const { return port_; }
  Service& service() { return app_->service(); }
  Server& server() { return app_->server(); }
  Terminals& terminals() { return app_->terminals(); }
  // Logs in through the session/poll endpoints and returns the token.
  std::string login();

 private:
  std::unique_ptr<App> app_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files into `dir`.
struct TlsFiles {
  std::string cert;
  std::string key;
};
TlsFiles makeSelfSigned(const std::string& dir);

// One HTTPS request that trusts only `caFile` and checks the name 127.0.0.1. A failed handshake
// gives status -1 with the error text as body.
Reply httpsRequest(uint16_t port, const std::string& caFile, const std::string& method, const std::string& target,
                   const std::string& token = "", const std::optional<std::string>& body = std::nullopt);

// Runs a command over the shell channel on a WSS connection; returns its output and the final
// control message (empty output and a null message when the connection failed).
std::pair<std::string, nlohmann::ordered_json> wssExec(uint16_t port, const std::string& caFile,
                                                       const std::string& token, const std::string& vm,
                                                       const std::string& command);

// A fresh temporary folder, removed with its content at destruction.
using ovra::testing::TempDir;

}  // namespace ovra::devserver::testing

// The names the devserver's tests use unqualified.
namespace ovra::devserver {
using testing::DevServer;
using testing::httpRequest;
using testing::rawRequest;
using testing::Reply;
using testing::TempDir;
using testing::WsClient;
using testing::WsMessage;
}  // namespace ovra::devserver
