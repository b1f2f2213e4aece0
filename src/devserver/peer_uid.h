// Which local user holds the other end of a loopback TCP connection. Anybody on the machine can
// connect to a loopback port; this tells the user running the service from everybody else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace ovra::devserver {

// The owner of the established connection from local port `peerPort` to local port `serverPort`,
// as the kernel lists it in /proc/net/tcp and /proc/net/tcp6; nullopt when no such entry exists.
std::optional<uid_t> loopbackPeerUid(uint16_t serverPort, uint16_t peerPort);

}  // namespace ovra::devserver
