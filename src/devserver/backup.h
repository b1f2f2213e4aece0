// Backup and restore of an ovra over the shell channel.
//
// The devserver's stand-in for a ZFS snapshot stream is a gzip-compressed tar of the ovra's
// folder. A snapshot is a complete backup file (length prefix, manifest listing every entry,
// stream) kept under the ovra's own folder as snapshots/<name>.bak, so asking for the same
// snapshot again gives the same bytes. Restore accepts such a file and swaps the ovra's folder
// for its content in one rename, and only once the whole stream arrived with a normal closure
// and matched its manifest entry for entry; anything else leaves the ovra as it was.
//
// Neither side ever holds more than a bounded amount of the stream: backup sends pieces as the
// channel drains, restore stops reading the channel while its worker is busy. The work itself
// runs on a thread per transfer, never on the server's network threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "devserver/service.h"
#include "devserver/terminals.h"

namespace ovra::devserver {

class Backups {
 public:
  explicit Backups(Service& service);
  ~Backups();
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // Handlers of the shell channel's {"backup": true} and {"restore": true} requests.
  Terminals::RequestFactory backupRequest();
  Terminals::RequestFactory restoreRequest();

  // Stops every transfer and waits for their threads.
  void shutdown();

  // A transfer's thread and how to stop it.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual void abort() = 0;
  };

  // Used by the transfers. An ovra is busy while a snapshot of it is made or a restore into it
  // runs; a second such job is refused rather than left waiting.
  bool claim(const std::string& vmId);
  void release(const std::string& vmId);
  Service& service() { return service_; }

 private:
  bool start(std::shared_ptr<Job> job);

  struct Worker {
    std::thread thread;
    std::shared_ptr<Job> job;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Service& service_;
  std::mutex mu_;
  std::vector<Worker> workers_;
  std::set<std::string> busy_;
  bool shuttingDown_ = false;
};

// Makes a snapshot of the folder `root` as the backup file `<snapshotDir>/<name>.bak` and returns
// its path. Regular files, folders and symbolic links (as links) are kept; other kinds are left
// out. Stops with an error once `cancel` is set.
Result<std::string> createSnapshot(const std::string& root, const std::string& snapshotDir, const std::string& vmId,
                                   const std::string& name, const std::atomic<bool>& cancel);

}  // namespace ovra::devserver
