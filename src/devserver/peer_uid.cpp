/*
 * Finds the uid that owns a loopback TCP connection by scanning the kernel's IPv4 socket table and
 * then its IPv6 one. Each row is split into whitespace-separated fields up to the uid. A row
 * matches only if it is established, its local port is the peer's and its remote port is the
 * server's, so the row found is the client's own socket.
 */
#include "devserver/peer_uid.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "devserver/fsutil.h"

namespace ovra::devserver {

namespace {

// "ADDRESS:PORT" in hexadecimal, as /proc/net/tcp writes it.
std::optional<uint16_t> portOf(const std::string& field) {
  size_t colon = field.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  char* end = nullptr;
  unsigned long port = std::strtoul(field.c_str() + colon + 1, &end, 16);
  // Trailing characters or a value above 65535 make the field unusable; for example,
  // "0100007F:1F90" gives 8080.
  if (*end != '\0' || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(uint16_t serverPort, uint16_t peerPort) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = readFile(table);
    if (!text) continue;
    // Each row runs from just past pos to the next newline, and the loop stops when nothing
    // follows the last newline.
    size_t pos = text->find('\n');  // header line
    while (pos != std::string::npos && pos + 1 < text->size()) {
      size_t next = text->find('\n', pos + 1);
      std::string line = text->substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      pos = next;
      char sl[32], local[64], remote[64], state[8], queues[64], timer[64], retr[32];
      unsigned long uid = 0;
      if (std::sscanf(line.c_str(), " %31s %63s %63s %7s %63s %63s %31s %lu", sl, local, remote, state, queues, timer,
                      retr, &uid) != 8) {
        continue;
      }
      // 01: established. The client's socket is the entry whose own port is the peer's.
      if (std::string(state) != "01") continue;
      if (portOf(local) == peerPort && portOf(remote) == serverPort) return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

}  // namespace ovra::devserver
