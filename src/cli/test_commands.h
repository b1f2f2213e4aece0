// Test fixture: the program's commands from its command table, with their real options
// records, registered with handlers that only note that they ran, and help/completion output
// captured in a string.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/commands.h"
#include "framework/dispatcher.h"
#include "framework/infer.h"

namespace ovra::fw::testing {

// Builds one dispatcher that holds every command from the command table, each with a handler that
// only records its path; the named pointers give tests each command's inferred options by type.
class OvraCommands {
 public:
  OvraCommands() : d(NewDispatcher("ovra")) {
    // A developer's shell may export COMP_LINE; it would turn every run into a completion answer.
    unsetenv("COMP_LINE");
    // Output goes to out before any command is registered, so help and completion text lands
    // there.
    d.setOutput(&out);
    cli::forEachCommand([this](std::string_view path, std::string_view usage, auto handler,
                               const cli::UsageLine&) {
      using Cfg = std::remove_pointer_t<typename FirstParam<decltype(handler)>::type>;
      // A path that appears twice in the table replaces the earlier entry here.
      byPath_[std::string(path)] = add<Cfg>(std::string(path), std::string(usage));
    });
    using namespace ovra::cli;
    // at throws std::out_of_range when the table lacks a path. Its static_cast holds only if that
    // path's handler takes the Cfg named here.
    list = at<ListConfig>("list");
    ls = at<ListConfig>("ls");
    create = at<CreateConfig>("create");
    del = at<VMIDConfig>("delete");
    rm = at<VMIDConfig>("rm");
    get = at<VMIDConfig>("get");
    console = at<VMIDConfig>("console");
    pause = at<VMIDConfig>("pause");
    resume = at<VMIDConfig>("resume");
    suspend = at<VMIDConfig>("suspend");
    reboot = at<VMIDConfig>("reboot");
    reports = at<VMIDConfig>("reports");
    status = at<VMIDConfig>("status");
    shell = at<ShellConfig>("shell");
    exec = at<ExecConfig>("exec");
    proxy = at<ProxyConfig>("proxy");
    sync = at<SyncConfig>("sync");
    login = at<LoginConfig>("login");
    images = at<ListImagesConfig>("images");
    password = at<PasswordConfig>("password");
    sessions = at<SessionsConfig>("sessions");
    sessionsKill = at<SessionsKillConfig>("sessions kill");
    backup = at<BackupConfig>("backup");
    restore = at<RestoreConfig>("restore");
    backupInfo = at<BackupInfoConfig>("backup-info");
  }

  // Runs one command line with fresh output and no record of earlier runs.
  Error run(const std::vector<std::string>& args) {
    out.str("");
    // Clearing both means a test sees only this run's output and handlers.
    ran.clear();
    return d.Execute(args);
  }

  template <class Cfg>
  inferredCommand<Cfg>* add(const std::string& path, const std::string& usage) {
    auto cmd = Infer(
        [this, path](Cfg*) -> Error {
          ran.push_back(path);
          return {};
        },
        WithUsage(usage));
    // The pointer is taken before the command moves into the dispatcher, which owns it; it stays
    // valid as long as d does.
    auto* raw = cmd.get();
    d.Dispatch(path, std::move(cmd));
    return raw;
  }

  template <class F>
  struct FirstParam;
  // Only plain function pointers of the form Error(*)(C) have a specialization, so a handler of
  // any other type fails to compile.
  template <class C>
  struct FirstParam<Error (*)(C)> {
    using type = C;
  };
  template <class Cfg>
  inferredCommand<Cfg>* at(const std::string& path) {
    return static_cast<inferredCommand<Cfg>*>(byPath_.at(path));
  }

  Dispatcher d;
  std::ostringstream out;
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

 private:
  // Maps each command path to a non-owning pointer into d.
  std::map<std::string, Command*> byPath_;
};

}  // namespace ovra::fw::testing
