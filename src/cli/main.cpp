// The ovra command-line client.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "client/config.h"

int main(int argc, char** argv) {
  ovra::client::initSettings();
  // A settings error ends the run before any command is registered, with the status reportResult
  // gives it.
  if (const ovra::Error& unsafe = ovra::client::settingsError()) return ovra::cli::reportResult(unsafe);
  auto d = ovra::fw::NewDispatcher("ovra");
  ovra::cli::registerCommands(d);
  if (argc < 2) {
    const std::string usage = ovra::cli::topLevelUsage();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 1;
  }
  // argv[0] is dropped, so the dispatcher sees the command name first.
  std::vector<std::string> args(argv + 1, argv + argc);
  return ovra::cli::reportResult(d.Execute(args));
}
