// The proxy's local side on the platform's own sockets: the loopback listener, reads and writes on
// accepted connections that end at a cancellation, and the interrupt that stops the proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "term/cancel.h"

namespace ovra::cli::localnet {

// A descriptor (POSIX) or a SOCKET (Windows).
using Socket = std::intptr_t;

// Listens on 127.0.0.1:port. Errors read "listen tcp 127.0.0.1:<port>: <step>: <reason>".
Result<Socket> listenLoopback(int port);
// Waits for a connection or the cancellation (then `none` is set). A failed accept is an error
// whose text is "accept tcp 127.0.0.1:<port>: <call>: <reason>"; a passing condition (an aborted
// connection, an interruption) sets `retry` instead.
struct Accepted {
  Socket socket = -1;
  bool none = false;
  bool retry = false;
};
Result<Accepted> acceptLocal(Socket listener, int port, const term::Cancel& cancel);
// Sleeps `ms` milliseconds unless `cancel` fires first; a negative time waits for it alone.
void waitCancel(const term::Cancel& cancel, int ms);

// What the connection has, up to `n` bytes (0 at its end), unless `cancel` fires first.
Result<std::size_t> readLocal(Socket s, char* buf, std::size_t n, const term::Cancel& cancel);
// All of `data` unless `cancel` fires first; a peer that went away is a failed write.
Error writeLocal(Socket s, std::string_view data, const term::Cancel& cancel);
// Ends both directions (a blocked read or accept returns); closeSocket releases it.
void shutdownSocket(Socket s);
void closeSocket(Socket s);

// The local time of `t`, as the log lines show it.
void localTime(std::time_t t, std::tm& out);

// Each forwarded connection holds several descriptors, so a low limit is raised where there is one.
void raiseDescriptorLimit();

// The interrupt (Ctrl+C) and termination requests, handed to one waiting thread. While it exists
// further requests change nothing; destroying it puts the previous handling back.
class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> setup();
  ~StopSignals();
  // True once a request came; false when `quit` fired first.
  bool wait(const term::Cancel& quit);

 private:
  StopSignals() = default;
};

}  // namespace ovra::cli::localnet
