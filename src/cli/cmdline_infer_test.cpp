// Inference over the program's own option records: what each command's record declares, and the
// handler bound to a record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "framework/infer.h"

namespace ovra::fw {
namespace {

using Args = std::vector<std::string>;

// What the program's records give: long name, short letter and kind of every flag, positionals
// and the rest binding.
template <class Cfg>
std::string describe() {
  // Renders a record as "flags | positions | rest". Each flag gives "--name, -x, kind; ", leaving
  // out the short part when Short is 0. Positional fields are listed by zero-based position, and "
  // rest" appears only when a rest field exists. A record with nothing gives "| |".
  Cfg cfg;
  FlagSet fs;
  EXPECT_FALSE(FromStruct(fs, &cfg));
  std::string out;
  fs.VisitAll([&](const Flag& f) {
    const std::string type = f.Value->Type();
    out += "--" + f.Name;
    if (f.Short) out += std::string(", -") + static_cast<char>(f.Short);
    // "bool" becomes boolean and "value,..." becomes list of strings; any other kind, such as
    // string, is copied as is.
    out += type == "bool" ? ", boolean" : type == "value,..." ? ", list of strings" : ", " + type;
    out += "; ";
  });
  out += "|";
  for (const auto& [pos, field] : fs.posFields()) out += " " + std::to_string(pos) + ": " + field.Name;
  out += " |";
  if (fs.hasRestField()) out += " rest";
  return out;
}

// The expected strings list flags in long-name order, so these cases also pin the order in which
// VisitAll visits.
TEST(FromStruct, ProgramRecordsGiveTheirOptions) {
  using namespace ovra::cli;
  struct Case { std::string record, got, want; };
  const Case cases[] = {
      {"ListConfig", describe<ListConfig>(), "| |"},
      {"ListImagesConfig", describe<ListImagesConfig>(), "| |"},
      {"LoginConfig", describe<LoginConfig>(), "| |"},
      {"VMIDConfig", describe<VMIDConfig>(), "| 0: VM |"},
      {"SessionsConfig", describe<SessionsConfig>(), "--vm, -v, string; | |"},
      {"SessionsKillConfig", describe<SessionsKillConfig>(), "--vm, -v, string; | 0: Name |"},
      {"ProxyConfig", describe<ProxyConfig>(), "--vm, -v, string; | 0: Spec |"},
      {"RestoreConfig", describe<RestoreConfig>(), "--input, -i, string; --vm, -v, string; | |"},
      {"BackupConfig", describe<BackupConfig>(),
       "--output, -o, string; --snapshot, -s, string; --vm, -v, string; | |"},
      {"BackupInfoConfig", describe<BackupInfoConfig>(),
       "--files, -f, boolean; --json, -j, boolean; --stream, -s, boolean; | 0: File |"},
      {"PasswordConfig", describe<PasswordConfig>(),
       "--reset, -r, boolean; --set, -s, string; --vm, -v, string; | |"},
      {"ShellConfig", describe<ShellConfig>(),
       "--attach, -a, boolean; --root, -r, boolean; --session, -s, string; --vm, -v, string; | |"},
      {"ExecConfig", describe<ExecConfig>(),
       "--disablepty, -T, boolean; --tty, -t, boolean; --vm, -v, string; | | rest"},
      {"CreateConfig", describe<CreateConfig>(),
       "--claude, boolean; --file, -f, list of strings; --image, -i, string; --init, string; "
       "--no-network, boolean; --password, -p, string; | 0: ID |"},
      {"SyncConfig", describe<SyncConfig>(),
       "--delete, boolean; --dry-run, boolean; --owner, string; --verbose, boolean; --vm, -v, "
       "string; | 0: Src 1: Dst |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record;
}

// One record is reused for every run and is not reset between parses. After parsing "-a" alone,
// Session still holds "dev" from the first parse, giving "attach refused for dev". The "ignored"
// argument list has no effect on this handler. With two WithUsage options the last wins, and
// outputFormat starts as "raw".
TEST(Infer, BuildsOneRecordAndRunsTheHandlerWithIt) {
  std::vector<cli::ShellConfig*> seen;
  auto cmd = Infer(
      [&](cli::ShellConfig* cfg) -> Error {
        seen.push_back(cfg);
        return cfg->Attach ? newError("attach refused for {}", cfg->Session) : Error();
      },
      WithUsage("first"), WithUsage("Open interactive shell"));
  EXPECT_EQ(cmd->Usage(), "Open interactive shell");
  EXPECT_EQ(cmd->outputFormat, "raw");
  FlagSet* fs = cmd->FlagSet();
  ASSERT_FALSE(fs->Parse({"-s", "dev"}));
  EXPECT_FALSE(cmd->Run(*fs, fs->Args()));
  ASSERT_FALSE(fs->Parse({"-a"}));
  EXPECT_EQ(cmd->Run(*fs, {"ignored"}).message(), "attach refused for dev");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);  // the same record every time
  EXPECT_EQ(seen[0], cmd->config());
}

// Options run in the order given and before the flag set and handler exist, since note sees null
// flags and an empty handler. The first note sees the empty usage and the second sees "u1". The
// outputFormat a note sets stays in the built command.
TEST(Infer, OptionsApplyInOrderAndSeeTheCurrentUsage) {
  std::vector<std::string> sawUsage;
  CommandOption note = [&](funcCommand& fc) {
    sawUsage.push_back(fc.usage);
    EXPECT_EQ(fc.flags, nullptr);
    EXPECT_FALSE(fc.handler);
    fc.outputFormat = "json";
  };
  auto cmd = Infer([](cli::ListConfig*) { return Error(); }, note, WithUsage("u1"), note);
  EXPECT_EQ(sawUsage, (Args{"", "u1"}));
  EXPECT_EQ(cmd->Usage(), "u1");
  EXPECT_EQ(cmd->outputFormat, "json");
}

// Puts the parsed VM into the error message so a test can read the bound positional.
Error plainHandler(cli::VMIDConfig* cfg) { return cfg->VM.empty() ? Error() : newError("vm {}", cfg->VM); }

// A bare function name and its address both work. With no WithUsage the usage is empty, and the
// single positional "web1" binds to VM.
TEST(Infer, AcceptsFunctionsAndFunctionPointers) {
  auto a = Infer(plainHandler);
  auto b = Infer(&plainHandler, WithUsage("x"));
  EXPECT_EQ(a->Usage(), "");
  ASSERT_FALSE(b->FlagSet()->Parse({"web1"}));
  EXPECT_EQ(b->Run(*b->FlagSet(), {}).message(), "vm web1");
}

}  // namespace
}  // namespace ovra::fw
