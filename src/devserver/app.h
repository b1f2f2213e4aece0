// The whole devserver put together: the REST service, the processes in the ovras, the channel
// kinds and the network server. The program and the tests assemble it the same way through here,
// so a new channel kind is wired in one place.
#pragma once

#include <memory>

#include "base/error.h"
#include "devserver/backup.h"
#include "devserver/channels.h"
#include "devserver/proxy_channel.h"
#include "devserver/server.h"
#include "devserver/service.h"
#include "devserver/sync_channel.h"
#include "devserver/terminals.h"

namespace ovra::devserver {

class App {
 public:
  App(ServiceOptions so, ServerOptions net);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Opens the state folder, installs the in-ovra helpers, binds the listening socket.
  Result<void> start();
  // Serves until stop() (any thread).
  void run();
  void stop();
  // After run() returned: ends every process and background job.
  void shutdown();

  Service& service() { return *service_; }
  Terminals& terminals() { return *terminals_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Service> service_;
  std::unique_ptr<Backups> backups_;
  std::unique_ptr<Terminals> terminals_;
  std::unique_ptr<ProxyChannels> proxies_;
  std::unique_ptr<SyncChannels> syncs_;
  std::unique_ptr<ChannelRouter> router_;
  std::unique_ptr<Server> server_;
  bool shutDown_ = false;
};

}  // namespace ovra::devserver
