/*
 * Checks the help text the command-line framework prints, comparing whole pages byte for byte. The
 * first tests go through the program's full command set via OvraCommands. Later ones register
 * small records (Odd, Far) on a fresh Dispatcher or a bare FlagSet to pin layout rules: option
 * order, default display, the description column, sub-command lists and how positionals appear.
 * Output is captured by pointing setOutput at a string stream, so each check reads exactly what
 * one call printed.
 */
#include <gtest/gtest.h>

#include "framework/dispatcher.h"
#include "cli/test_commands.h"

namespace ovra::fw {
namespace {

using testing::OvraCommands;

// A help request is expected to succeed with no error and with nothing recorded in cmds.ran. The
// returned string is the whole of what went to cmds.out.
std::string page(const std::vector<std::string>& args) {
  OvraCommands cmds;
  Error err = cmds.run(args);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(cmds.ran.empty());
  return cmds.out.str();
}

// The listing is sorted by full path and includes the aliases and the two-word "sessions kill".
// Its descriptions are the table's usage strings, not the shorter UsageLine texts, so pause reads
// "Pause a running ovra (in-memory)" here. Names fill a 17-character column: "sessions kill" is 13
// characters plus 4 spaces. An explicit "help" and an empty argument list give the same page.
TEST(GeneralHelp, ListsEveryCommandSortedAndPadded) {
  const std::string want =
      "Usage: ovra <command> [arguments]\n"
      "\n"
      "Available commands:\n"
      "  backup           Backup ZFS time machine to file (gzip compressed)\n"
      "  backup-info      Inspect a ZFS backup file\n"
      "  console          Show ovra console output\n"
      "  create           Create a new ovra (sets it as default)\n"
      "  delete           Delete an ovra\n"
      "  exec             Execute command in ovra\n"
      "  get              Get ovra details\n"
      "  images           List available container images\n"
      "  list             List all ovras\n"
      "  login            Login via browser (stores token locally)\n"
      "  ls               List all ovras (alias)\n"
      "  password         Show or reset ovra proxy password\n"
      "  pause            Pause a running ovra (in-memory)\n"
      "  proxy            Forward local TCP port to ovra\n"
      "  reboot           Reboot an ovra\n"
      "  reports          Show all status reports from an ovra\n"
      "  restore          Restore ZFS time machine from backup file\n"
      "  resume           Resume a paused or suspended ovra\n"
      "  rm               Delete an ovra (alias)\n"
      "  sessions         List active shell sessions\n"
      "  sessions kill    Kill a shell session\n"
      "  shell            Open interactive shell (Ctrl+^ to detach)\n"
      "  status           Show last status report from an ovra\n"
      "  suspend          Suspend ovra to disk (survives host restart)\n"
      "  sync             Sync directory (rsync-style ovra: prefix)\n"
      "\n"
      "Use '<command> --help' for more information about a command.\n";
  EXPECT_EQ(page({"help"}), want);
  EXPECT_EQ(page({}), want);
}

// Descriptions start at column 31: "  <id>" is 6 characters plus 25 spaces, and "      --claude"
// is 14 plus 17. Options are sorted by long name. A flag with no short letter is indented six
// spaces where "-f, " would stand, and booleans show no value kind. Empty sections are dropped, as
// in list, yet "[options]" stays in every usage line. A rest binding shows as "[arguments...]",
// "help" after a command acts like --help, and a parent page ends with its sub-commands.
TEST(CommandHelp, ProgramPages) {
  struct Case { std::vector<std::string> args; std::string want; };
  const Case cases[] = {
      {{"create", "--help"},
       "Usage: ovra create [options] <id>\n"
       "\n"
       "Create a new ovra (sets it as default)\n"
       "\n"
       "Arguments:\n"
       "  <id>                         Ovra name\n"
       "\n"
       "Options:\n"
       "      --claude                 Inject Claude config files\n"
       "  -f, --file <value,...>       File to inject (local:remote)\n"
       "  -i, --image <string>         Container image name (from 'ovra images')\n"
       "      --init <string>          Shell script to run after container boot\n"
       "      --no-network             Disable network connectivity\n"
       "  -p, --password <string>      Set proxy password (auto-generated if not specified)\n"},
      {{"list", "-h"},
       "Usage: ovra list [options]\n"
       "\n"
       "List all ovras\n"},
      {{"exec", "--help"},
       "Usage: ovra exec [options] [arguments...]\n"
       "\n"
       "Execute command in ovra\n"
       "\n"
       "Options:\n"
       "  -T, --disablepty             Disable pseudo-terminal allocation\n"
       "  -t, --tty                    Force pseudo-terminal allocation\n"
       "  -v, --vm <string>            VM ID (defaults to last created)\n"},
      {{"sync", "help"},
       "Usage: ovra sync [options] <src> <dst>\n"
       "\n"
       "Sync directory (rsync-style ovra: prefix)\n"
       "\n"
       "Arguments:\n"
       "  <src>                        Source path (use vm: prefix for VM)\n"
       "  <dst>                        Destination path (use vm: prefix for VM)\n"
       "\n"
       "Options:\n"
       "      --delete                 Delete files not present in source\n"
       "      --dry-run                Show what would be transferred\n"
       "      --owner <string>         Set ownership on uploaded files (user:group)\n"
       "      --verbose                Show per-file transfer info\n"
       "  -v, --vm <string>            VM ID (defaults to last created)\n"},
      {{"sessions", "--help"},
       "Usage: ovra sessions [options]\n"
       "\n"
       "List active shell sessions\n"
       "\n"
       "Options:\n"
       "  -v, --vm <string>            Ovra ID (defaults to last created)\n"
       "\n"
       "Sub-commands:\n"
       "  kill    Kill a shell session\n"},
      {{"sessions", "kill", "--help"},
       "Usage: ovra sessions kill [options] <name>\n"
       "\n"
       "Kill a shell session\n"
       "\n"
       "Arguments:\n"
       "  <name>                       Session name to kill\n"
       "\n"
       "Options:\n"
       "  -v, --vm <string>            Ovra ID (defaults to last created)\n"},
      {{"get", "-h"},
       "Usage: ovra get [options] <vm>\n"
       "\n"
       "Get ovra details\n"
       "\n"
       "Arguments:\n"
       "  <vm>                         Ovra ID or name (defaults to last created)\n"},
      {{"backup-info", "-h"},
       "Usage: ovra backup-info [options] <file>\n"
       "\n"
       "Inspect a ZFS backup file\n"
       "\n"
       "Arguments:\n"
       "  <file>                       Backup file to inspect\n"
       "\n"
       "Options:\n"
       "  -f, --files                  List all files in the backup\n"
       "  -j, --json                   Output as JSON\n"
       "  -s, --stream                 Output raw ZFS stream (strips manifest, decompresses gzip)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(page(c.args), c.want) << c.args[0];
}

// Positions 1 and 3 leave a gap, yet give "<second> <third>" in order, named by the lower-cased
// field. They have no usage text, and the page then has no Arguments section. Flag's false and
// Zero's 0 are not shown as defaults, while On's true and Seven's 7 are. Wait has no default tag
// yet shows "(default: 0s)". Capital's "False" appears as given text, and Quiet's empty usage
// becomes "Quiet value".
struct Odd {
  std::string Second;
  std::string Third;
  std::string Format;
  bool Flag = false;
  bool On = false;
  std::int64_t Zero = 0;
  std::int64_t Seven = 0;
  std::chrono::nanoseconds Wait{0};
  std::string Capital;
  std::string VeryLongOptionNameIndeed;
  std::string Quiet;
  // long:"very-long-option-name" replaces the name that would come from VeryLongOptionNameIndeed,
  // and short:"n" gives Seven its -n.
  auto fields() {
    return Fields{
        {"Second", &Second, R"(position:"1")"},
        {"Third", &Third, R"(position:"3")"},
        {"Format", &Format, R"(choice:"json" choice:"table" default:"json" usage:"Output format")"},
        {"Flag", &Flag, R"(default:"false" usage:"A flag")"},
        {"On", &On, R"(default:"true" usage:"On by default")"},
        {"Zero", &Zero, R"(default:"0" usage:"Zero")"},
        {"Seven", &Seven, R"(default:"7" short:"n" usage:"Seven")"},
        {"Wait", &Wait, R"(usage:"Wait")"},
        {"Capital", &Capital, R"(default:"False" usage:"Text default")"},
        {"VeryLongOptionNameIndeed", &VeryLongOptionNameIndeed, R"(long:"very-long-option-name" usage:"Long")"},
        {"Quiet", &Quiet, R"(usage:"")"},
    };
  }
};

// odd and "odd child" are dispatched without WithUsage. So the odd page has no description line
// and lists child with no text, while grand is listed with its "Deep". The long option entry
// overruns the description column and gets one space before "Long". Execute reports no error for a
// help request.
TEST(CommandHelp, PositionsDefaultsAndWideEntries) {
  Dispatcher d = NewDispatcher("tool");
  std::ostringstream out;
  d.setOutput(&out);
  d.Dispatch("odd", Infer([](Odd*) { return Error(); }));
  d.Dispatch("odd child", Infer([](cli::ListConfig*) { return Error(); }));
  d.Dispatch("odd child grand", Infer([](cli::ListConfig*) { return Error(); }, WithUsage("Deep")));
  ASSERT_FALSE(d.Execute({"odd", "--help"}));
  EXPECT_EQ(out.str(),
            "Usage: tool odd [options] <second> <third>\n"
            "\n"
            "Options:\n"
            "      --capital <string>       Text default (default: False)\n"
            "      --flag                   A flag\n"
            "      --format <json|table>    Output format (default: json)\n"
            "      --on                     On by default (default: true)\n"
            "      --quiet <string>         Quiet value\n"
            "  -n, --seven <int>            Seven (default: 7)\n"
            "      --very-long-option-name <string> Long\n"
            "      --wait <duration>        Wait (default: 0s)\n"
            "      --zero <int>             Zero\n"
            "\n"
            "Sub-commands:\n"
            "  child\n");
  // Clears the captured text so the next comparison sees only the child page.
  out.str("");
  ASSERT_FALSE(d.Execute({"odd", "child", "-h"}));
  EXPECT_EQ(out.str(),
            "Usage: tool odd child [options]\n"
            "\n"
            "Sub-commands:\n"
            "  grand    Deep\n");
}

// Without a name, a FlagSet's page opens straight with the blank line before "Options:";
// rfind(prefix, 0) == 0 tests that the output starts with the prefix. A named FlagSet prints
// "Usage: sync" with no program name and no description. Its Parse reports a help request as
// ErrHelp, unlike Dispatcher::Execute above.
TEST(FlagSetHelp, OwnPageHasNoUsageLineWithoutAName) {
  Odd odd;
  FlagSet unnamed;
  ASSERT_FALSE(FromStruct(unnamed, &odd));
  std::ostringstream out;
  unnamed.setOutput(&out);
  unnamed.ShowHelp();
  EXPECT_EQ(out.str().rfind("\nOptions:\n      --capital", 0), 0u) << out.str();

  cli::SyncConfig sync;
  FlagSet named("sync");
  ASSERT_FALSE(FromStruct(named, &sync));
  std::ostringstream out2;
  named.setOutput(&out2);
  EXPECT_EQ(named.Parse({"--help"}), ErrHelp);
  EXPECT_EQ(out2.str().rfind("Usage: sync [options] <src> <dst>\n\nArguments:\n  <src>  ", 0), 0u)
      << out2.str();
}

// The position tag is the largest int64 value. The page must still show the single <a> and its
// Arguments entry, so rendering cannot count positions up from 0 to reach it.
TEST(CommandHelp, HugePositionIsShownWithoutWalkingEveryNumber) {
  struct Far {
    std::string A;
    auto fields() { return Fields{{"A", &A, R"(position:"9223372036854775807" usage:"far")"}}; }
  };
  Dispatcher d = NewDispatcher("tool");
  std::ostringstream out;
  d.setOutput(&out);
  d.Dispatch("far", Infer([](Far*) { return Error(); }));
  ASSERT_FALSE(d.Execute({"far", "-h"}));
  EXPECT_EQ(out.str(),
            "Usage: tool far [options] <a>\n\nArguments:\n  <a>                          far\n");
}

}  // namespace
}  // namespace ovra::fw
