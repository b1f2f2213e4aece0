// The command table: every command of the program, in the order it is registered, with its
// one-line usage text, its handler and its place in the top-level usage. Registration, the
// top-level usage and the command-line tests are all built from this one table.
#pragma once

#include <string>
#include <string_view>

#include "cli/backup.h"
#include "cli/backup_info.h"
#include "cli/exec.h"
#include "cli/login.h"
#include "cli/proxy.h"
#include "cli/rest.h"
#include "cli/shell.h"
#include "cli/sync.h"
#include "framework/dispatcher.h"

namespace ovra::cli {

// Where a command stands in the top-level usage: its group, its rank within the group and its
// line after the two-blank indent (name and description as aligned there). A command with no
// line is not listed (aliases, `password`, `sessions kill`).
enum class UsageGroup { Ovra, Image, Other };
struct UsageLine {
  UsageGroup group = UsageGroup::Ovra;
  int rank = 0;
  std::string_view text;
};

// Calls visit(path, usage, handler, line) for each command in table order.
template <class Visit>
void forEachCommand(Visit&& visit) {
  using G = UsageGroup;
  visit("list", "List all ovras", listVMs, UsageLine{G::Ovra, 1, "list      List all ovras"});
  visit("ls", "List all ovras (alias)", listVMs, UsageLine{});
  visit("create", "Create a new ovra (sets it as default)", createVM,
        UsageLine{G::Ovra, 2, "create    Create a new ovra (sets it as default)"});
  visit("delete", "Delete an ovra", deleteVM, UsageLine{G::Ovra, 3, "delete    Delete an ovra"});
  visit("rm", "Delete an ovra (alias)", deleteVM, UsageLine{});
  visit("get", "Get ovra details", getVM, UsageLine{G::Ovra, 4, "get       Get ovra details"});
  visit("console", "Show ovra console output", showConsole,
        UsageLine{G::Ovra, 5, "console   Show ovra console output"});
  visit("pause", "Pause a running ovra (in-memory)", pauseVM,
        UsageLine{G::Ovra, 6, "pause     Pause a running ovra"});
  visit("resume", "Resume a paused or suspended ovra", resumeVM,
        UsageLine{G::Ovra, 7, "resume    Resume a paused or suspended ovra"});
  visit("suspend", "Suspend ovra to disk (survives host restart)", suspendVM,
        UsageLine{G::Ovra, 8, "suspend   Suspend ovra to disk"});
  visit("reboot", "Reboot an ovra", rebootVM, UsageLine{G::Ovra, 9, "reboot    Reboot an ovra"});
  visit("reports", "Show all status reports from an ovra", getReports,
        UsageLine{G::Ovra, 10, "reports   Show all status reports from an ovra"});
  visit("status", "Show last status report from an ovra", getStatus,
        UsageLine{G::Ovra, 11, "status    Show last status report from an ovra"});
  visit("shell", "Open interactive shell (Ctrl+^ to detach)", shellVM,
        UsageLine{G::Ovra, 12, "shell     Open interactive shell (Ctrl+^ to detach, Ctrl+] to kill)"});
  visit("exec", "Execute command in ovra", execVM,
        UsageLine{G::Ovra, 14, "exec      Execute command in ovra"});
  visit("proxy", "Forward local TCP port to ovra", proxyVM,
        UsageLine{G::Ovra, 15, "proxy     Forward local TCP port to ovra"});
  visit("sync", "Sync directory (rsync-style ovra: prefix)", syncVM,
        UsageLine{G::Ovra, 16, "sync      Sync directory with ovra"});
  visit("login", "Login via browser (stores token locally)", login,
        UsageLine{G::Other, 1, "login     Login via browser"});
  visit("images", "List available container images", listImages,
        UsageLine{G::Image, 1, "images    List available container images"});
  visit("password", "Show or reset ovra proxy password", showPassword, UsageLine{});
  visit("sessions", "List active shell sessions", listSessions,
        UsageLine{G::Ovra, 13, "sessions  List active shell sessions"});
  visit("sessions kill", "Kill a shell session", killSession, UsageLine{});
  visit("backup", "Backup ZFS time machine to file (gzip compressed)", backupVM,
        UsageLine{G::Ovra, 17, "backup      Backup ZFS time machine to file"});
  visit("restore", "Restore ZFS time machine from backup file", restoreVM,
        UsageLine{G::Ovra, 18, "restore     Restore ZFS time machine from backup"});
  visit("backup-info", "Inspect a ZFS backup file", backupInfo,
        UsageLine{G::Ovra, 19, "backup-info Inspect a ZFS backup file"});
}

void registerCommands(fw::Dispatcher& d);

// The text printed when the program is run without arguments.
std::string topLevelUsage();

}  // namespace ovra::cli
