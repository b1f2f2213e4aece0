/*
 * Tests how the dispatcher's Execute picks a registered command out of the argument words, decides
 * on help before any flag parsing, passes the remaining words to that command's FlagSet, and
 * reports errors. Most cases go through runCases, which runs each argument list on a fresh
 * OvraCommands and sorts the result into one of four outcomes using the error, the ran list and
 * the printed text. Later tests cover registration (path normalisation and replacement),
 * findCommand's prefix search, getSubCommands, and a hand-built command whose short letter lies
 * beyond ASCII.
 */
#include "framework/dispatcher.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/test_commands.h"

namespace ovra::fw {
namespace {

using testing::OvraCommands;
using Args = std::vector<std::string>;

// Opening of the general help page; a GeneralHelp case only checks that the output starts with it.
const char kGeneralStart[] = "Usage: ovra <command> [arguments]\n\nAvailable commands:\n";

// Ran means the handler ran silently. Error means nothing ran and nothing printed. GeneralHelp and
// CommandHelp mean a page printed with no error and no handler run.
enum class Outcome { Ran, Error, GeneralHelp, CommandHelp };

struct Case {
  Args args;
  Outcome outcome;
  std::string detail;  // the command that ran, the error text, or the page's command
  // Optional extra assertions on the parsed records; they run after the outcome check whatever the
  // outcome.
  std::function<void(OvraCommands&)> check = nullptr;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    // Tags every failure inside this iteration with the case's bracketed words.
    SCOPED_TRACE(line);
    OvraCommands cmds;
    Error err = cmds.run(c.args);
    const std::string out = cmds.out.str();
    switch (c.outcome) {
      case Outcome::Ran:
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(cmds.ran, Args{c.detail});
        EXPECT_EQ(out, "");
        break;
      case Outcome::Error:
        EXPECT_EQ(err.message(), c.detail);
        EXPECT_TRUE(cmds.ran.empty());
        EXPECT_EQ(out, "");
        break;
      case Outcome::GeneralHelp:
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(cmds.ran.empty());
        EXPECT_EQ(out.rfind(kGeneralStart, 0), 0u) << out;
        break;
      case Outcome::CommandHelp:
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(cmds.ran.empty());
        // A command page opens with its full path, for example "Usage: ovra sessions kill
        // [options]".
        EXPECT_EQ(out.rfind("Usage: ovra " + c.detail + " [options]", 0), 0u) << out;
        break;
    }
    if (c.check) c.check(cmds);
  }
}

// Flags before or between command words are parsed by the chosen command:
// ["sessions","--vm","web1","kill","s1"] resolves to "sessions kill" with VM web1, and only s1 is
// left as an argument. When no path can be formed, the unknown-command message repeats every word
// joined by single spaces. exec ends its flags only at "--", so "exec ls -la" reads -la as a
// cluster and fails on -l. get takes its VM as a positional, so --vm is unknown there.
TEST(Execute, FindsCommandsAmongInterspersedFlags) {
  runCases({
      {{"sessions", "kill", "s1"}, Outcome::Ran, "sessions kill",
       [](OvraCommands& c) { EXPECT_EQ(c.sessionsKill->config()->Name, "s1"); }},
      {{"sessions", "--vm", "web1", "kill", "s1"}, Outcome::Ran, "sessions kill",
       [](OvraCommands& c) {
         EXPECT_EQ(c.sessionsKill->config()->VM, "web1");
         EXPECT_EQ(c.sessionsKill->config()->Name, "s1");
         // Args() holds only what is left after the path words and the flags are removed.
         EXPECT_EQ(c.sessionsKill->FlagSet()->Args(), Args{"s1"});
       }},
      {{"--vm", "web1", "sessions"}, Outcome::Ran, "sessions",
       [](OvraCommands& c) { EXPECT_EQ(c.sessions->config()->VM, "web1"); }},
      {{"-v", "web1", "sessions", "kill", "x"}, Outcome::Ran, "sessions kill",
       [](OvraCommands& c) { EXPECT_EQ(c.sessionsKill->config()->VM, "web1"); }},
      {{"sessions", "--vm", "kill"}, Outcome::Error,
       "error parsing flags: flag needs an argument: --vm"},
      {{"--vm", "s", "sessions"}, Outcome::Error, "unknown command: --vm s sessions"},
      {{"-v", "web1", "list"}, Outcome::Error, "unknown command: -v web1 list"},
      {{"-f", "backup-info", "a.bak"}, Outcome::Ran, "backup-info",
       [](OvraCommands& c) {
         EXPECT_TRUE(c.backupInfo->config()->Files);
         EXPECT_EQ(c.backupInfo->config()->File, "a.bak");
       }},
      {{"-f", "x", "backup-info"}, Outcome::Error, "unknown command: -f x backup-info"},
      {{"foo", "list"}, Outcome::Error, "unknown command: foo list"},
      {{"exec", "--", "ls", "--help"}, Outcome::Ran, "exec",
       [](OvraCommands& c) { EXPECT_EQ(c.exec->config()->Command, (Args{"ls", "--help"})); }},
      {{"exec", "-t", "--", "ls", "-la"}, Outcome::Ran, "exec",
       [](OvraCommands& c) {
         EXPECT_TRUE(c.exec->config()->ForcePTY);
         EXPECT_EQ(c.exec->config()->Command, (Args{"ls", "-la"}));
       }},
      {{"exec", "ls", "-la"}, Outcome::Error, "error parsing flags: unknown flag: -l"},
      {{"get", "web1"}, Outcome::Ran, "get",
       [](OvraCommands& c) { EXPECT_EQ(c.get->config()->VM, "web1"); }},
      {{"get", "--vm", "web1"}, Outcome::Error, "error parsing flags: unknown flag: --vm"},
      {{"rm", "-v", "web1"}, Outcome::Error, "error parsing flags: unknown flag: -v"},
      {{"list", "-"}, Outcome::Ran, "list"},
      {{"list", "--complete-bash"}, Outcome::Error,
       "error parsing flags: unknown flag: --complete-bash"},
      {{"  list"}, Outcome::Ran, "list"},
      {{"list\t "}, Outcome::Ran, "list"},
      {{"sessions", "kil"}, Outcome::Ran, "sessions",
       [](OvraCommands& c) { EXPECT_EQ(c.sessions->FlagSet()->Args(), Args{"kil"}); }},
      {{"sessions", "--vm=web1"}, Outcome::Ran, "sessions",
       [](OvraCommands& c) { EXPECT_EQ(c.sessions->config()->VM, "web1"); }},
      {{"--vm=web1", "sessions"}, Outcome::Error, "unknown command: --vm=web1 sessions"},
      {{"-vweb1", "sessions"}, Outcome::Error, "unknown command: -vweb1 sessions"},
      {{"-ar", "shell"}, Outcome::Error, "unknown command: -ar shell"},
      {{"-a", "shell", "-r"}, Outcome::Ran, "shell",
       [](OvraCommands& c) {
         EXPECT_TRUE(c.shell->config()->Attach);
         EXPECT_TRUE(c.shell->config()->Root);
       }},
      {{"--attach", "shell"}, Outcome::Ran, "shell"},
      {{"--attach", "x", "shell"}, Outcome::Error, "unknown command: --attach x shell"},
      {{"sync", "--dry-run", "./a", "vm:b"}, Outcome::Ran, "sync",
       [](OvraCommands& c) {
         EXPECT_EQ(c.sync->config()->Src, "./a");
         EXPECT_EQ(c.sync->config()->Dst, "vm:b");
         EXPECT_TRUE(c.sync->config()->DryRun);
       }},
      {{"create", "box", "-f", "a:b,c:d", "--file", "e:f"}, Outcome::Ran, "create",
       [](OvraCommands& c) {
         EXPECT_EQ(c.create->config()->ID, "box");
         EXPECT_EQ(c.create->config()->Files, (Args{"a:b", "c:d", "e:f"}));
       }},
  });
}

// A help word anywhere before "--" wins over running. With a resolvable command it prints that
// command's page; otherwise it prints the general page, even for "help list". It counts even where
// it would be a flag's value ("--session help"). After "--" it is a plain argument. "-help" is a
// short cluster, and its -h is unknown because the command's own parse has help turned off.
TEST(Execute, HelpIsDecidedBeforeParsing) {
  runCases({
      {{"help"}, Outcome::GeneralHelp, ""},
      {{"--help"}, Outcome::GeneralHelp, ""},
      {{"-h"}, Outcome::GeneralHelp, ""},
      {{"help", "list"}, Outcome::GeneralHelp, ""},
      {{}, Outcome::GeneralHelp, ""},
      {{"nosuch", "--help"}, Outcome::GeneralHelp, ""},
      {{"-h", "--", "x"}, Outcome::GeneralHelp, ""},
      {{"list", "--help"}, Outcome::CommandHelp, "list"},
      {{"-h", "list"}, Outcome::CommandHelp, "list"},
      {{"list", "-x", "--help"}, Outcome::CommandHelp, "list"},
      {{"shell", "--session", "help"}, Outcome::CommandHelp, "shell"},
      {{"sessions", "kill", "-h"}, Outcome::CommandHelp, "sessions kill"},
      {{"--vm", "web1", "sessions", "kill", "--help"}, Outcome::CommandHelp, "sessions kill"},
      {{"exec", "--", "-h"}, Outcome::Ran, "exec"},
      {{"list", "--", "help"}, Outcome::Ran, "list"},
      {{"list", "-help"}, Outcome::Error, "error parsing flags: unknown flag: -h"},
  });
}

// Lines a user might mistype or a script might assemble badly: each gets the framework's own
// error or runs, and none of them may crash.
TEST(Execute, MalformedLines) {
  // The empty word alone is an unknown command, but before or after "list" it normalises away. A
  // leading "--" is not skipped to find a path. In "-a" followed by a non-ASCII letter, -a is
  // known, so the error names the next whole character. For a lone invalid byte, the error text
  // does not repeat the raw byte. "-s=" gives -s an empty value, so the following empty word is
  // free to normalise away.
  runCases({
      {{"--"}, Outcome::Error, "unknown command: --"},
      {{"-"}, Outcome::Error, "unknown command: -"},
      {{""}, Outcome::Error, "unknown command: "},
      {{"", ""}, Outcome::Error, "unknown command:  "},
      {{"", "list"}, Outcome::Ran, "list"},
      {{"list", ""}, Outcome::Ran, "list"},
      {{"--", "list"}, Outcome::Error, "unknown command: -- list"},
      {{"list", "--"}, Outcome::Ran, "list"},
      {{"-\xC3\xA9"}, Outcome::Error, "unknown command: -\xC3\xA9"},
      {{"-\xC3\xA9", "list"}, Outcome::Error, "unknown command: -\xC3\xA9 list"},
      {{"list", "-\xC3\xA9"}, Outcome::Error, "error parsing flags: unknown flag: -\xC3\xA9"},
      {{"shell", "-a\xE2\x82\xAC"}, Outcome::Error, "error parsing flags: unknown flag: -\xE2\x82\xAC"},
      {{"shell", "-\xff"}, Outcome::Error, "error parsing flags: unknown flag: -\xEF\xBF\xBD"},
      {{"list", "---"}, Outcome::Error, "error parsing flags: unknown flag: ---"},
      {{"list", "--="}, Outcome::Error, "error parsing flags: unknown flag: --"},
      {{"shell", "-s"}, Outcome::Error, "error parsing flags: flag needs an argument: -s"},
      {{"shell", "--vm="}, Outcome::Ran, "shell"},
      // An empty word could continue the path "shell" (it normalises away), so it is taken as a
      // command word rather than as the value of -s.
      {{"shell", "-s", ""}, Outcome::Error, "error parsing flags: flag needs an argument: -s"},
      {{"shell", "-s=", ""}, Outcome::Ran, "shell"},
      {{"shell", "--attach=", "x"}, Outcome::Error,
       R"(error parsing flags: invalid flag value: --attach: strconv.ParseBool: parsing "": invalid syntax)"},
      {{"\xff\xfe"}, Outcome::Error, "unknown command: \xff\xfe"},
      {{"sessions\xC2\xA0kill"}, Outcome::Ran, "sessions kill"},  // no-break space separates words
      {{"-v", "-v", "-v"}, Outcome::Error, "unknown command: -v -v -v"},
      {{"-v"}, Outcome::Error, "unknown command: -v"},
  });
}

// Execute adds the "error parsing flags:" prefix by wrapping, so isError still finds the sentinel
// underneath.
TEST(Execute, ParseErrorsKeepTheirSentinels) {
  OvraCommands cmds;
  Error err = cmds.run({"get", "--vm", "x"});
  EXPECT_TRUE(isError(err, ErrUnknownFlag));
  err = cmds.run({"shell", "--vm"});
  EXPECT_TRUE(isError(err, ErrMissingValue));
  err = cmds.run({"shell", "--root=2"});
  EXPECT_TRUE(isError(err, ErrInvalidValue));
}

// The unknown:"true" tag makes the command's FlagSet collect unknown flags into Extra instead of
// failing.
struct Loose {
  std::vector<std::string> Extra;
  auto fields() { return Fields{{"Extra", &Extra, R"(unknown:"true")"}}; }
};

// A handler's error comes back exactly as returned. A wrapped ErrShowHelp makes Execute print the
// command's page and return no error. runs ends at 3 because fail, ask and the first loose call
// run their handlers, while "loose -h" only prints the page.
TEST(Execute, HandlerResultsAndShowHelp) {
  const Error failure = Error::New("request failed: boom");
  Dispatcher d = NewDispatcher("tool");
  std::ostringstream out;
  d.setOutput(&out);
  int runs = 0;
  d.Dispatch("fail", Infer([&](cli::ListConfig*) -> Error { ++runs; return failure; }));
  d.Dispatch("ask", Infer([&](cli::ListConfig*) -> Error { ++runs; return wrap("ask", ErrShowHelp); },
                          WithUsage("Ask for help")));
  d.Dispatch("loose", Infer([&](Loose*) -> Error { ++runs; return Error(); }));

  EXPECT_EQ(d.Execute({"fail"}), failure);  // returned unchanged, not re-wrapped
  EXPECT_EQ(out.str(), "");

  EXPECT_FALSE(d.Execute({"ask"}));
  // Page layout: a usage line, a blank line, then the usage text.
  EXPECT_EQ(out.str(), "Usage: tool ask [options]\n\nAsk for help\n");

  // A command that collects unknown flags keeps a help word that stands among other arguments.
  out.str("");
  EXPECT_FALSE(d.Execute({"loose", "--x", "help"}));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(d.Execute({"loose", "-h"}));
  // With no usage text, the page is the usage line alone.
  EXPECT_EQ(out.str(), "Usage: tool loose [options]\n");
  EXPECT_EQ(runs, 3);
}

// Paths are normalised when registered, so these two spellings name one entry. The later handler
// and usage replace the earlier ones, and exactly one entry remains.
TEST(Dispatch, NormalisesPathsAndLaterRegistrationWins) {
  Dispatcher d = NewDispatcher("tool");
  std::ostringstream out;
  d.setOutput(&out);
  std::string which;
  d.Dispatch("sessions  kill", Infer([&](cli::ListConfig*) { which = "first"; return Error(); }));
  d.Dispatch(" sessions\tkill\n", Infer([&](cli::ListConfig*) { which = "second"; return Error(); },
                                         WithUsage("Kill")));
  ASSERT_EQ(d.commands().size(), 1u);
  EXPECT_EQ(d.commands().begin()->first, "sessions kill");
  EXPECT_EQ(d.commands().begin()->second.Path, "sessions kill");
  EXPECT_EQ(d.commands().begin()->second.Usage, "Kill");
  EXPECT_FALSE(d.Execute({"sessions", "kill"}));
  EXPECT_EQ(which, "second");
}

// Leading and trailing white space is trimmed and each run of white space, including non-ASCII
// white-space code points, becomes one space. Bytes that are not valid UTF-8 pass through
// unchanged.
TEST(NormalizeCommandPath, CollapsesUnicodeWhiteSpace) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"list", "list"},
      {"  sessions   kill  ", "sessions kill"},
      {"a\u2003b\u3000c\u0085d", "a b c d"},
      {"caf\xC3\xA9  x", "caf\xC3\xA9 x"},
      {"a\xff b", "a\xff b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCommandPath(c.in), c.want) << c.in;
}

// findCommand takes the longest registered prefix of the leading words and returns the words after
// it. Unlike Execute it does not skip flags: a flag before "kill" stops the match at "sessions",
// and a leading flag gives no entry with every word left over.
TEST(FindCommand, LongestRegisteredPrefixWithoutFlagSkipping) {
  OvraCommands cmds;
  struct Case { Args args; std::string path; Args rest; };
  const Case cases[] = {
      {{"sessions", "kill", "s1"}, "sessions kill", {"s1"}},
      {{"sessions", "-v", "kill"}, "sessions", {"-v", "kill"}},
      {{"--vm", "x", "sessions"}, "", {"--vm", "x", "sessions"}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    auto [entry, rest] = cmds.d.findCommand(c.args);
    EXPECT_EQ(entry ? entry->Path : "", c.path);
    EXPECT_EQ(rest, c.rest);
  }
}

// Only paths exactly one word below "a" are returned, sorted. "ab" and "a-b" share text with "a"
// but not its word, and "a b c" is two levels down.
TEST(GetSubCommands, DirectChildrenOnlySorted) {
  Dispatcher d = NewDispatcher("tool");
  for (const char* p : {"a", "a z", "a b", "a b c", "ab", "a-b"}) {
    d.Dispatch(p, Infer([](cli::ListConfig*) { return Error(); }));
  }
  Args paths;
  for (const CommandEntry* e : d.getSubCommands("a")) paths.push_back(e->Path);
  EXPECT_EQ(paths, (Args{"a b", "a z"}));
  EXPECT_TRUE(d.getSubCommands("a b c").empty());
}

}  // namespace
}  // namespace ovra::fw

namespace ovra::fw {
namespace {

// A command whose flag set was registered by hand with a letter beyond ASCII.
class Accented final : public Command {
 public:
  // Registers long name "mot" with the short letter given as a char32_t code point and an empty
  // default; Run keeps the leftover words in rest.
  Accented() { flags_.StringVar(&word, "mot", U'\u00e9', "", "Un mot"); }
  ovra::fw::FlagSet* FlagSet() override { return &flags_; }
  Error Run(ovra::fw::FlagSet&, const std::vector<std::string>& args) override {
    rest = args;
    return {};
  }
  std::string Usage() const override { return "Accents"; }
  std::string word;
  std::vector<std::string> rest;

 private:
  ovra::fw::FlagSet flags_;
};

// Short letters are matched as whole UTF-8 characters. The letter's bytes form one flag, its value
// can follow in the same word, and the flag before "it" is skipped while the path is found. A
// value that starts with the same non-boolean letter fails, as in -ss1. In completion, the letter
// as the last word completes to itself, and an empty word after it gets nothing because a value is
// expected.
TEST(Execute, ShortLettersAreWholeCharacters) {
  Dispatcher d = NewDispatcher("tool");
  auto owned = std::make_shared<Accented>();
  d.Dispatch("say it", owned);
  ASSERT_FALSE(d.Execute({"say", "-\xC3\xA9", "bonjour", "it", "x"}));
  EXPECT_EQ(owned->word, "bonjour");
  EXPECT_EQ(owned->rest, Args{"x"});
  ASSERT_FALSE(d.Execute({"say", "it", "-\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(owned->word, "t\xC3\xA9");
  EXPECT_EQ(d.Execute({"say", "it", "-\xC3\xA9\xC3\xA9"}).message(),
            "error parsing flags: flag needs an argument: -\xC3\xA9");

  std::ostringstream out;
  d.setOutput(&out);
  ASSERT_FALSE(d.Execute({"--complete-bash", "say", "it", "-\xC3\xA9"}));
  EXPECT_EQ(out.str(), "-\xC3\xA9\n");
  out.str("");
  ASSERT_FALSE(d.Execute({"--complete-bash", "say", "it", "-\xC3\xA9", ""}));
  EXPECT_EQ(out.str(), "") << "a value of -\xC3\xA9 is expected";
}

}  // namespace
}  // namespace ovra::fw
