// The sync channel: a client's directory tree uploaded into an ovra's folder, or an ovra's folder
// downloaded to the client, sending only what differs (whole files in a tar stream, large changed
// files as deltas, surplus paths removed on request).
//
// The network threads only queue messages: each channel has a worker thread that hashes, chunks,
// applies deltas and packs or unpacks, reading its messages from a bounded queue (the channel stops
// reading while the queue is full) and waiting for the send queue to drain before it adds more.
// Every path that comes from the client is checked against the sync folder, and everything below
// the ovra's folder is reached without following symbolic links.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "devserver/channel.h"
#include "devserver/channels.h"
#include "devserver/service.h"

namespace ovra::devserver {

// Largest message a sync client sends or accepts: manifests, checksums and deltas travel whole.
constexpr size_t kSyncMessageLimit = 64 << 20;

// What the client asked for in its first message.
struct SyncInit {
  std::string path;
  bool upload = false;
  std::string owner;
  bool del = false;
};
// The sync channel's first message; the error is the reason the channel is refused with.
Result<SyncInit> parseSyncInit(bool text, const std::string& data);

struct SyncOptions {
  // Whether "sync_owner" can be honoured: giving files away needs root.
  bool mayChown = false;
  // An upload with "sync_delete" ends with a delete list only when there is something to delete,
  // and nothing marks its absence: after the end of the data, this long without a message means
  // there is none. The client sends the list right behind the end-of-data message.
  std::chrono::milliseconds deleteListWait{1000};
  // A download that is a dry run sends no checksums, and nothing says it is one: when the first
  // checksums do not come within this long, plus the time the client needs to chunk its copy at
  // `clientChunkRate` bytes a second, the run is taken for a dry run and the rest is sent.
  std::chrono::milliseconds checksumsWait{5000};
  size_t clientChunkRate = 64 << 20;
};

// Options for the service as it runs: chown when running as root.
SyncOptions defaultSyncOptions();

class SyncChannels {
 public:
  SyncChannels(Service& service, SyncOptions opts);
  ~SyncChannels();
  SyncChannels(const SyncChannels&) = delete;
  SyncChannels& operator=(const SyncChannels&) = delete;

  ChannelFactory channelFactory();

  // Waits until no transfer is in progress (a client that went away has been noticed and
  // everything it sent before was dealt with); false when `limit` passed first.
  bool waitIdle(std::chrono::milliseconds limit);

  // Ends every transfer in progress and waits for the workers.
  void shutdown();

  struct Registry;

 private:
  Service& service_;
  SyncOptions opts_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace ovra::devserver
