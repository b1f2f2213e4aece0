#include "cli/commands.h"

#include <fmt/format.h>

#include "cli/backup.h"
#include "cli/backup_info.h"
#include "cli/options.h"
#include "cli/rest.h"
#include "cli/exec.h"
#include "cli/proxy.h"
#include "cli/shell.h"
#include "cli/sync.h"
#include "client/config.h"
#include "framework/infer.h"

namespace ovra::cli {

void registerCommands(fw::Dispatcher& d) {
  using fw::Infer;
  using fw::WithUsage;
  d.Dispatch("list", Infer(listVMs, WithUsage("List all ovras")));
  d.Dispatch("ls", Infer(listVMs, WithUsage("List all ovras (alias)")));
  d.Dispatch("create", Infer(createVM, WithUsage("Create a new ovra (sets it as default)")));
  d.Dispatch("delete", Infer(deleteVM, WithUsage("Delete an ovra")));
  d.Dispatch("rm", Infer(deleteVM, WithUsage("Delete an ovra (alias)")));
  d.Dispatch("get", Infer(getVM, WithUsage("Get ovra details")));
  d.Dispatch("console", Infer(showConsole, WithUsage("Show ovra console output")));
  d.Dispatch("pause", Infer(pauseVM, WithUsage("Pause a running ovra (in-memory)")));
  d.Dispatch("resume", Infer(resumeVM, WithUsage("Resume a paused or suspended ovra")));
  d.Dispatch("suspend", Infer(suspendVM, WithUsage("Suspend ovra to disk (survives host restart)")));
  d.Dispatch("reboot", Infer(rebootVM, WithUsage("Reboot an ovra")));
  d.Dispatch("reports", Infer(getReports, WithUsage("Show all status reports from an ovra")));
  d.Dispatch("status", Infer(getStatus, WithUsage("Show last status report from an ovra")));
  d.Dispatch("shell", Infer(shellVM, WithUsage("Open interactive shell (Ctrl+^ to detach)")));
  d.Dispatch("exec", Infer(execVM, WithUsage("Execute command in ovra")));
  d.Dispatch("proxy", Infer(proxyVM, WithUsage("Forward local TCP port to ovra")));
  d.Dispatch("sync", Infer(syncVM, WithUsage("Sync directory (rsync-style ovra: prefix)")));
  d.Dispatch("login", Infer(login, WithUsage("Login via browser (stores token locally)")));
  d.Dispatch("images", Infer(listImages, WithUsage("List available container images")));
  d.Dispatch("password", Infer(showPassword, WithUsage("Show or reset ovra proxy password")));
  d.Dispatch("sessions", Infer(listSessions, WithUsage("List active shell sessions")));
  d.Dispatch("sessions kill", Infer(killSession, WithUsage("Kill a shell session")));
  d.Dispatch("backup", Infer(backupVM, WithUsage("Backup ZFS time machine to file (gzip compressed)")));
  d.Dispatch("restore", Infer(restoreVM, WithUsage("Restore ZFS time machine from backup file")));
  d.Dispatch("backup-info", Infer(backupInfo, WithUsage("Inspect a ZFS backup file")));
}

std::string topLevelUsage() {
  return fmt::format(
      "Usage: ovra <command> [options]\n"
      "\n"
      "Ovra Commands:\n"
      "  list      List all ovras\n"
      "  create    Create a new ovra (sets it as default)\n"
      "  delete    Delete an ovra\n"
      "  get       Get ovra details\n"
      "  console   Show ovra console output\n"
      "  pause     Pause a running ovra\n"
      "  resume    Resume a paused or suspended ovra\n"
      "  suspend   Suspend ovra to disk\n"
      "  reboot    Reboot an ovra\n"
      "  reports   Show all status reports from an ovra\n"
      "  status    Show last status report from an ovra\n"
      "  shell     Open interactive shell (Ctrl+^ to detach, Ctrl+] to kill)\n"
      "  sessions  List active shell sessions\n"
      "  exec      Execute command in ovra\n"
      "  proxy     Forward local TCP port to ovra\n"
      "  sync      Sync directory with ovra\n"
      "  backup      Backup ZFS time machine to file\n"
      "  restore     Restore ZFS time machine from backup\n"
      "  backup-info Inspect a ZFS backup file\n"
      "\n"
      "Image Commands:\n"
      "  images    List available container images\n"
      "\n"
      "Other Commands:\n"
      "  login     Login via browser\n"
      "\n"
      "Most commands accept --vm to specify an ovra. If omitted, uses the last created ovra.\n"
      "\n"
      "Environment:\n"
      "  OVRA_API_URL  API server URL (default: {})\n",
      client::kDefaultAPIURL);
}

}  // namespace ovra::cli
