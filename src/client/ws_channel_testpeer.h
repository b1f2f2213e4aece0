// A scripted WebSocket service for tests: listens on loopback, takes one client, and lets the test
// read and write exact messages and close codes from its own thread, one step at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ws_channel.h"

namespace ovra::client::wstest {

// A self-signed certificate and key (PEM) for `dnsName`, generated in memory.
struct TestCert {
  std::string certPEM;
  std::string keyPEM;
};
TestCert makeSelfSignedCert(const std::string& dnsName);

class ScriptedPeer {
 public:
  struct Options {
    std::optional<TestCert> tls;
    // When set, the upgrade is refused with this status and body.
    int refuseStatus = 0;
    std::string refuseBody;
    // Largest message the peer itself accepts.
    std::size_t readLimit = 64 * 1024 * 1024;
    // Answers for answerHttp(), in order.
    struct HttpAnswer {
      int status = 200;
      std::string body;
    };
    std::vector<HttpAnswer> httpAnswers;
    // Every blocking step of the peer gives up after this long, so a faulty client fails the test
    // instead of hanging it.
    std::chrono::seconds stepTimeout{15};
  };

  ScriptedPeer();
  explicit ScriptedPeer(Options opts);
  ~ScriptedPeer();

  std::uint16_t port() const;
  // ws://127.0.0.1:<port><path> (wss for a TLS peer, with `host` in place of the address).
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  // Waits until a client connected and the upgrade was answered. False when none came in time or
  // the handshake failed (a client that refused our certificate, say).
  bool waitAccepted();

  // Takes one plain HTTP request on a connection of its own and answers it with the next of
  // Options::httpAnswers (plain peers only). False when none came in time or none is left.
  bool answerHttp();
  // The plain HTTP requests answered so far, as "METHOD target".
  std::vector<std::string> httpRequests() const;

  // The upgrade request as received.
  std::string target() const;
  // Header values by lower-cased name; absent names are not in the map.
  std::map<std::string, std::string> headers() const;

  // One whole message from the client.
  Result<Message> read();
  // Set when read() failed because the client sent a close frame.
  std::optional<CloseStatus> clientClose() const;

  Error send(MessageKind kind, const std::string& data);
  Error close(std::uint16_t code, const std::string& reason);
  // Closes the TCP connection without a closing handshake.
  void drop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::client::wstest
