/*
 * Builds the devserver around one Service that every other part references. The backup and restore
 * requests are registered on the terminals, and the shell, sync and proxy channel kinds are
 * registered on the router. The server then routes upgrades to the router through its hook.
 */
#include "devserver/app.h"

namespace ovra::devserver {

App::App(ServiceOptions so, ServerOptions net) {
  // For example, a dataDir of "/srv/d" gives a helperDir of "/srv/d/bin".
  if (so.helperDir.empty()) so.helperDir = so.dataDir + "/bin";
  service_ = std::make_unique<Service>(std::move(so));
  terminals_ = std::make_unique<Terminals>(*service_);
  backups_ = std::make_unique<Backups>(*service_);
  terminals_->addRequest("backup", backups_->backupRequest());
  terminals_->addRequest("restore", backups_->restoreRequest());
  router_ = std::make_unique<ChannelRouter>(*service_);
  router_->add("shell", terminals_->channelFactory());
  syncs_ = std::make_unique<SyncChannels>(*service_, defaultSyncOptions());
  router_->add("sync", syncs_->channelFactory(), kSyncMessageLimit);
  server_ = std::make_unique<Server>(*service_, std::move(net));
  // Proxies need the server's io_context, so the server has to exist first.
  proxies_ = std::make_unique<ProxyChannels>(*service_, server_->ioContext());
  router_->add("proxy", proxies_->channelFactory());
  server_->setUpgradeHook(router_->hook());
}

App::~App() {
  // The server stops before the shutdown of processes and jobs.
  server_->stop();
  shutdown();
}

Result<void> App::start() {
  if (auto r = service_->open(); !r) return r;
  if (auto r = installOpenHelper(service_->options().helperDir); !r) return r;
  if (auto r = server_->start(); !r) return r;
  // The login page links back to the URL clients use.
  service_->setBaseURL(server_->url());
  return {};
}

void App::run() { server_->run(); }

void App::stop() { server_->stop(); }

void App::shutdown() {
  // This guard lets shutdown run once even when called explicitly and then again by the
  // destructor.
  if (shutDown_) return;
  shutDown_ = true;
  syncs_->shutdown();
  terminals_->shutdown();
  backups_->shutdown();
  service_->shutdown();
}

}  // namespace ovra::devserver
