/*
 * Checks shell completion as the program's own command table drives it: completion requests that
 * go through run, the bash and zsh script generators, and the lower-level flag and command
 * candidate lookups. Each case builds a fresh OvraCommands, so its output stream and its list of
 * run handlers start empty. Every case also checks that a completion request runs no handler. The
 * expected texts are exact, so any change to a command's usage string or flag set shows up here.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/dispatcher.h"
#include "cli/test_commands.h"

namespace ovra::fw {
namespace {

using testing::OvraCommands;
using Args = std::vector<std::string>;

// Every registered command path in byte order, one per line. The sub-command "sessions kill" is
// its own entry, which makes 25 lines; GeneratedScripts and NormalisedPrefix count on that total.
const char kAllPaths[] =
    "backup\nbackup-info\nconsole\ncreate\ndelete\nexec\nget\nimages\nlist\nlogin\nls\npassword\n"
    "pause\nproxy\nreboot\nreports\nrestore\nresume\nrm\nsessions\nsessions kill\nshell\nstatus\n"
    "suspend\nsync\n";

// The zsh candidate form is path, colon, usage text, in the same order as kAllPaths. A usage edit
// in any command must be repeated here.
const char kAllZsh[] =
    "backup:Backup ZFS time machine to file (gzip compressed)\n"
    "backup-info:Inspect a ZFS backup file\n"
    "console:Show ovra console output\n"
    "create:Create a new ovra (sets it as default)\n"
    "delete:Delete an ovra\n"
    "exec:Execute command in ovra\n"
    "get:Get ovra details\n"
    "images:List available container images\n"
    "list:List all ovras\n"
    "login:Login via browser (stores token locally)\n"
    "ls:List all ovras (alias)\n"
    "password:Show or reset ovra proxy password\n"
    "pause:Pause a running ovra (in-memory)\n"
    "proxy:Forward local TCP port to ovra\n"
    "reboot:Reboot an ovra\n"
    "reports:Show all status reports from an ovra\n"
    "restore:Restore ZFS time machine from backup file\n"
    "resume:Resume a paused or suspended ovra\n"
    "rm:Delete an ovra (alias)\n"
    "sessions:List active shell sessions\n"
    "sessions kill:Kill a shell session\n"
    "shell:Open interactive shell (Ctrl+^ to detach)\n"
    "status:Show last status report from an ovra\n"
    "suspend:Suspend ovra to disk (survives host restart)\n"
    "sync:Sync directory (rsync-style ovra: prefix)\n";

TEST(Completion, AnswersForTheProgramsCommands) {
  struct Case { Args args; std::string want; };
  // Only the first word picks completion mode; the rest is the partial line. A partial first word
  // lists matching paths. Once a path matches whole, the last word is completed as that command's
  // flag. After a flag that takes a value, an empty word gets nothing because a value is expected.
  // After a boolean flag or a value, every flag is offered again. In zsh mode, a matched command
  // adds its flags after the full command list, while "nope" gives the list alone.
  const std::vector<Case> cases = {
      {{"--complete-bash"}, kAllPaths},
      {{"--complete-bash", "sh"}, "shell\n"},
      {{"--complete-bash", "s"}, "sessions\nsessions kill\nshell\nstatus\nsuspend\nsync\n"},
      {{"--complete-bash", ""}, kAllPaths},
      {{"--complete-bash", "sessions", "k"}, ""},  // sessions matched: "k" is no flag prefix
      {{"--complete-bash", "nope", "k"}, ""},
      {{"--complete-bash", "shell", "--"}, "--attach\n--root\n--session\n--vm\n"},
      {{"--complete-bash", "shell", "--s"}, "--session\n"},
      {{"--complete-bash", "shell", "-"}, "-a\n-r\n-s\n-v\n"},
      {{"--complete-bash", "shell", "-s"}, "-s\n"},
      {{"--complete-bash", "shell", "-x"}, ""},
      {{"--complete-bash", "shell", "-as"}, ""},
      {{"--complete-bash", "shell", ""}, "--attach\n--root\n--session\n--vm\n-a\n-r\n-s\n-v\n"},
      {{"--complete-bash", "shell", "--vm", ""}, ""},
      {{"--complete-bash", "shell", "-v", ""}, ""},
      {{"--complete-bash", "shell", "---vm", ""}, ""},  // every leading dash is stripped
      {{"--complete-bash", "shell", "--attach", ""},
       "--attach\n--root\n--session\n--vm\n-a\n-r\n-s\n-v\n"},
      {{"--complete-bash", "shell", "-a", ""}, "--attach\n--root\n--session\n--vm\n-a\n-r\n-s\n-v\n"},
      {{"--complete-bash", "shell", "--vm", "x", ""},
       "--attach\n--root\n--session\n--vm\n-a\n-r\n-s\n-v\n"},
      {{"--complete-bash", "list", "-x"}, ""},
      {{"--complete-bash", "list", ""}, ""},
      {{"--complete-bash", "sessions", "kill", "--"}, "--vm\n"},
      {{"--complete-bash", "create", "--n"}, "--no-network\n"},
      {{"--complete-zsh"}, kAllZsh},
      {{"--complete-zsh", "exec"},
       std::string(kAllZsh) +
           "--disablepty:Disable pseudo-terminal allocation\n"
           "--tty:Force pseudo-terminal allocation\n"
           "--vm:VM ID (defaults to last created)\n"
           "-T:Disable pseudo-terminal allocation\n"
           "-t:Force pseudo-terminal allocation\n"
           "-v:VM ID (defaults to last created)\n"},
      {{"--complete-zsh", "nope"}, kAllZsh},
  };
  // The bracketed words in `line` label each failure, for example [--complete-bash][shell][-s].
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    OvraCommands cmds;
    Error err = cmds.run(c.args);
    EXPECT_FALSE(err) << line;
    // `ran` records the handlers that actually executed; a completion request must only print.
    EXPECT_TRUE(cmds.ran.empty()) << line;
    EXPECT_EQ(cmds.out.str(), c.want) << line;
  }
}

// Completion words count only as the first argument. After a command word they reach that
// command's flag parser and fail as unknown flags, printing nothing.
TEST(Completion, RequestWordsCountOnlyFirst) {
  OvraCommands cmds;
  EXPECT_EQ(cmds.run({"list", "--complete-bash"}).message(),
            "error parsing flags: unknown flag: --complete-bash");
  EXPECT_EQ(cmds.out.str(), "");
  EXPECT_EQ(cmds.run({"list", "--generate-zsh-completion"}).message(),
            "error parsing flags: unknown flag: --generate-zsh-completion");
}

// A non-empty COMP_LINE makes any run a bash completion request, but the words completed are the
// run's arguments: with "ovra sh" set, ["list"] prints list's (empty) flag candidates, not
// "shell". The output is read after each run, and listOut being empty shows it does not build up
// across runs.
TEST(Completion, CompLineTurnsAnyRunIntoBashCandidates) {
  OvraCommands cmds;  // clears COMP_LINE first
  setenv("COMP_LINE", "ovra sh", 1);
  Error err = cmds.run({"sh"});
  const std::string shOut = cmds.out.str();
  Error err2 = cmds.run({"list"});  // would run `list` without the variable
  const std::string listOut = cmds.out.str();
  setenv("COMP_LINE", "", 1);
  Error err3 = cmds.run({"list"});
  // Unset before the checks so later tests in the same process do not become completion requests.
  unsetenv("COMP_LINE");
  EXPECT_FALSE(err);
  EXPECT_EQ(shOut, "shell\n");
  EXPECT_FALSE(err2);
  EXPECT_EQ(listOut, "");  // `list` has no flags to offer
  EXPECT_TRUE(std::find(cmds.ran.begin(), cmds.ran.end(), "list") != cmds.ran.end())
      << "an empty COMP_LINE is not a completion request";
  EXPECT_FALSE(err3);
}

// The bash script calls the program back with --complete-bash and the words up to the cursor, and
// lets compgen filter the result against the current word.
TEST(Completion, GeneratedScripts) {
  OvraCommands cmds;
  ASSERT_FALSE(cmds.run({"--generate-bash-completion"}));
  EXPECT_EQ(cmds.out.str(),
            "# Bash completion for ovra\n"
            "_ovra_completion() {\n"
            "    local cur prev words cword\n"
            "    _init_completion || return\n"
            "\n"
            "    # Get completions from the program\n"
            "    local completions=$(ovra --complete-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\")\n"
            "    COMPREPLY=( $(compgen -W \"$completions\" -- \"$cur\") )\n"
            "}\n"
            "\n"
            "complete -F _ovra_completion ovra\n");

  // A word after --generate-zsh-completion does not change the result or cause an error.
  ASSERT_FALSE(cmds.run({"--generate-zsh-completion", "ignored"}));
  const std::string zsh = cmds.out.str();
  const std::string head =
      "#compdef ovra\n"
      "\n"
      "_ovra() {\n"
      "    local -a commands\n"
      "    commands=(\n";
  const std::string tail =
      "    )\n"
      "\n"
      "    # If we have a command, complete its flags\n"
      "    if (( CURRENT > 2 )); then\n"
      "        # Get the command\n"
      "        local cmd=\"${words[2]}\"\n"
      "        # TODO: Add flag completion for specific commands\n"
      "    fi\n"
      "\n"
      "    _describe 'command' commands\n"
      "}\n"
      "\n"
      "_ovra\n";
  // rfind with position 0 is a starts-with test.
  ASSERT_EQ(zsh.rfind(head, 0), 0u) << zsh;
  // Guards the substr calls below against unsigned underflow when the script is shorter than head
  // plus tail.
  ASSERT_GE(zsh.size(), head.size() + tail.size());
  EXPECT_EQ(zsh.substr(zsh.size() - tail.size()), tail);
  const std::string body = zsh.substr(head.size(), zsh.size() - head.size() - tail.size());
  // One line per command, in whatever order.
  size_t lines = 0;
  for (char ch : body) lines += ch == '\n';
  // One newline per command entry: 25, the same count as kAllPaths.
  EXPECT_EQ(lines, 25u);
  // Entries are indented eight spaces and single-quoted as path[usage], so a path with a space
  // such as "sessions kill" stays one zsh word.
  for (const char* entry : {"        'backup-info[Inspect a ZFS backup file]'\n",
                            "        'sessions kill[Kill a shell session]'\n",
                            "        'shell[Open interactive shell (Ctrl+^ to detach)]'\n"}) {
    EXPECT_NE(body.find(entry), std::string::npos) << entry;
  }
}

// An apostrophe in usage text becomes '"'"': the quote closes, a double-quoted apostrophe follows,
// and the quote reopens, so the single-quoted zsh word stays intact. A command without usage is
// written as its bare quoted path. The --complete-zsh candidates keep raw apostrophes, drop the
// colon when usage is empty, and come sorted by path ("bare" before "fix").
TEST(Completion, ZshScriptQuotesApostrophesInUsage) {
  Dispatcher d = NewDispatcher("tool");
  d.Dispatch("fix", Infer([](cli::ListConfig*) { return Error(); }, WithUsage("Fix it's 'thing'")));
  d.Dispatch("bare", Infer([](cli::ListConfig*) { return Error(); }));
  const std::string zsh = d.GenerateZshCompletion();
  EXPECT_NE(zsh.find("        'fix[Fix it'\"'\"'s '\"'\"'thing'\"'\"']'\n"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("        'bare'\n"), std::string::npos) << zsh;
  std::ostringstream out;
  d.setOutput(&out);
  ASSERT_FALSE(d.Execute({"--complete-zsh"}));
  EXPECT_EQ(out.str(), "bare\nfix:Fix it's 'thing'\n");
}

// The flag set is built from CreateConfig through FromStruct. "--" lists long names sorted, "-"
// lists short letters, and "" lists both with long names first. A prefix without a dash, or a
// cluster such as "-ip", gives no candidates.
TEST(GetFlagCompletions, PrefixForms) {
  cli::CreateConfig cfg;
  FlagSet fs;
  ASSERT_FALSE(FromStruct(fs, &cfg));
  struct Case { std::string prefix; Args values; };
  const Case cases[] = {
      {"--", {"--claude", "--file", "--image", "--init", "--no-network", "--password"}},
      {"--i", {"--image", "--init"}},
      {"--image", {"--image"}},
      {"--x", {}},
      {"-", {"-f", "-i", "-p"}},
      {"-i", {"-i"}},
      {"-c", {}},
      {"-ip", {}},
      {"", {"--claude", "--file", "--image", "--init", "--no-network", "--password", "-f", "-i", "-p"}},
      {"image", {}},
  };
  for (const auto& c : cases) {
    Args got;
    for (const auto& comp : GetFlagCompletions(fs, c.prefix)) got.push_back(comp.Value);
    EXPECT_EQ(got, c.values) << c.prefix;
  }
  // Each candidate carries the flag's usage text and whether the flag is boolean; "--cl" matches
  // only --claude.
  auto one = GetFlagCompletions(fs, "--cl");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Description, "Inject Claude config files");
  EXPECT_TRUE(one[0].IsBool);
  EXPECT_FALSE(GetFlagCompletions(fs, "-f")[0].IsBool);
}

TEST(GetCommandCompletions, NormalisedPrefix) {
  OvraCommands cmds;
  Args got;
  // The prefix is normalised like a registered path, so the extra spaces collapse and "sessions k"
  // matches "sessions kill".
  for (const auto& c : cmds.d.GetCommandCompletions("  sessions   k")) got.push_back(c.Value);
  EXPECT_EQ(got, Args{"sessions kill"});
  auto all = cmds.d.GetCommandCompletions("");
  // An empty prefix returns all 25 commands sorted, and command candidates report IsBool as false.
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front().Value, "backup");
  EXPECT_EQ(all.back().Value, "sync");
  EXPECT_FALSE(all.front().IsBool);
}

}  // namespace
}  // namespace ovra::fw
