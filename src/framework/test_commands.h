// Test fixture: the program's 25 commands with their real options records, registered with
// handlers that only note that they ran, and help/completion output captured in a string.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "framework/dispatcher.h"
#include "framework/infer.h"

namespace ovra::fw::testing {

// Each command pointer below points into a command owned by the dispatcher d, so the pointers stay
// valid only while the fixture, and with it d, is alive.
class OvraCommands {
 public:
  // out is declared after d but is already constructed when the body runs, so handing its address
  // to setOutput here is valid.
  OvraCommands() : d(NewDispatcher("ovra")) {
    // A developer's shell may export COMP_LINE; it would turn every run into a completion answer.
    unsetenv("COMP_LINE");
    d.setOutput(&out);
    using namespace ovra::cli;
    list = add<ListConfig>("list", "List all ovras");
    ls = add<ListConfig>("ls", "List all ovras (alias)");
    create = add<CreateConfig>("create", "Create a new ovra (sets it as default)");
    del = add<VMIDConfig>("delete", "Delete an ovra");
    rm = add<VMIDConfig>("rm", "Delete an ovra (alias)");
    get = add<VMIDConfig>("get", "Get ovra details");
    console = add<VMIDConfig>("console", "Show ovra console output");
    pause = add<VMIDConfig>("pause", "Pause a running ovra (in-memory)");
    resume = add<VMIDConfig>("resume", "Resume a paused or suspended ovra");
    suspend = add<VMIDConfig>("suspend", "Suspend ovra to disk (survives host restart)");
    reboot = add<VMIDConfig>("reboot", "Reboot an ovra");
    reports = add<VMIDConfig>("reports", "Show all status reports from an ovra");
    status = add<VMIDConfig>("status", "Show last status report from an ovra");
    shell = add<ShellConfig>("shell", "Open interactive shell (Ctrl+^ to detach)");
    exec = add<ExecConfig>("exec", "Execute command in ovra");
    proxy = add<ProxyConfig>("proxy", "Forward local TCP port to ovra");
    sync = add<SyncConfig>("sync", "Sync directory (rsync-style ovra: prefix)");
    login = add<LoginConfig>("login", "Login via browser (stores token locally)");
    images = add<ListImagesConfig>("images", "List available container images");
    password = add<PasswordConfig>("password", "Show or reset ovra proxy password");
    sessions = add<SessionsConfig>("sessions", "List active shell sessions");
    // The path has two words, and its handler appends the string "sessions kill" to ran, which
    // lets tests tell it apart from the plain sessions command.
    sessionsKill = add<SessionsKillConfig>("sessions kill", "Kill a shell session");
    backup = add<BackupConfig>("backup", "Backup ZFS time machine to file (gzip compressed)");
    restore = add<RestoreConfig>("restore", "Restore ZFS time machine from backup file");
    backupInfo = add<BackupInfoConfig>("backup-info", "Inspect a ZFS backup file");
  }

  // Runs one command line with fresh output and no record of earlier runs.
  Error run(const std::vector<std::string>& args) {
    // out.str("") empties the captured text in place; the stream is reused rather than rebuilt
    // because d keeps its address from setOutput.
    out.str("");
    ran.clear();
    return d.Execute(args);
  }

  template <class Cfg>
  inferredCommand<Cfg>* add(const std::string& path, const std::string& usage) {
    // The handler ignores the parsed options record and only appends the path it was registered
    // under, so an alias such as rm records "rm", not "delete"; tests read parsed options through
    // the returned pointer.
    auto cmd = Infer(
        [this, path](Cfg*) -> Error {
          ran.push_back(path);
          return {};
        },
        WithUsage(usage));
    // The raw pointer is taken before ownership moves into the dispatcher, because after the move
    // cmd no longer holds it.
    auto* raw = cmd.get();
    d.Dispatch(path, std::move(cmd));
    return raw;
  }

  Dispatcher d;
  std::ostringstream out;
  // Paths of the handlers that ran, in call order; stays empty when Execute calls no handler.
  std::vector<std::string> ran;

  inferredCommand<cli::ListConfig>*list, *ls;
  inferredCommand<cli::CreateConfig>* create;
  inferredCommand<cli::VMIDConfig>*del, *rm, *get, *console, *pause, *resume, *suspend, *reboot,
      *reports, *status;
  inferredCommand<cli::ShellConfig>* shell;
  inferredCommand<cli::ExecConfig>* exec;
  inferredCommand<cli::ProxyConfig>* proxy;
  inferredCommand<cli::SyncConfig>* sync;
  inferredCommand<cli::LoginConfig>* login;
  inferredCommand<cli::ListImagesConfig>* images;
  inferredCommand<cli::PasswordConfig>* password;
  inferredCommand<cli::SessionsConfig>* sessions;
  inferredCommand<cli::SessionsKillConfig>* sessionsKill;
  inferredCommand<cli::BackupConfig>* backup;
  inferredCommand<cli::RestoreConfig>* restore;
  inferredCommand<cli::BackupInfoConfig>* backupInfo;
};

}  // namespace ovra::fw::testing
