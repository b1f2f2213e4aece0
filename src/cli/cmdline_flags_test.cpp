/*
 * Tests the flag layer beneath the dispatcher: the Value kinds that turn text into typed
 * variables, the sentinel errors, and FlagSet::Parse on the program's own option records and on
 * hand-built sets. Values are created over variables the caller owns and write through to them, so
 * the tests check those variables after Set or Parse. The Parse cases cover short clusters, when a
 * flag takes the next word, "--", collecting unknown flags, positional conversion, built-in help
 * and VisitAll ordering.
 */
#include "framework/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "framework/strconv.h"
#include "cli/test_commands.h"

namespace ovra::fw {
namespace {

using testing::OvraCommands;
using Args = std::vector<std::string>;

// Each case checks IsBool, the Type label and String() before any Set, then applies each text in
// order and checks String() again. Scalar kinds replace on each Set: "x" then "" leaves "". Array
// kinds append once per Set and print comma-joined: "true","0","F" gives true,false,false.
TEST(ValueKinds, ConvertStoreAndDescribe) {
  bool b = false;
  int64_t i = 0;
  std::chrono::nanoseconds d{0};
  std::string s;
  std::vector<bool> bl;
  std::vector<int64_t> il;
  std::vector<std::string> sl{"keep"};
  std::optional<bool> ob;
  std::optional<int64_t> oi;
  std::optional<std::string> os;
  std::optional<std::chrono::nanoseconds> od;
  std::string choice = "json";

  struct Case {
    std::unique_ptr<Value> v;
    bool isBool;
    std::string type, initial;
    std::vector<std::string> sets;
    std::string after;
  };
  std::vector<Case> cases;
  cases.push_back({newBoolValue(&b), true, "bool", "false", {"T"}, "true"});
  cases.push_back({newIntValue(&i), false, "int", "0", {"-17"}, "-17"});
  // 1.5h is 90 minutes, so it prints as 1h30m0s.
  cases.push_back({newDurationValue(&d), false, "duration", "0s", {"1.5h"}, "1h30m0s"});
  cases.push_back({newStringValue(&s), false, "string", "", {"x", ""}, ""});
  cases.push_back({newBoolArrayValue(&bl), true, "bool", "", {"true", "0", "F"}, "true,false,false"});
  cases.push_back({newIntArrayValue(&il), false, "int", "", {"1", "+2"}, "1,2"});
  // The string array splits each Set at commas, and the first Set drops the initial "keep": "a,,b"
  // then "" gives a, empty, b, empty, which prints as "a,,b,".
  cases.push_back({newStringArrayValue(&sl), false, "value,...", "keep", {"a,,b", ""}, "a,,b,"});
  cases.push_back({newBoolPtrValue(&ob), true, "bool", "", {"false"}, "false"});
  cases.push_back({newIntPtrValue(&oi), false, "int", "", {"0"}, "0"});
  cases.push_back({newStringPtrValue(&os), false, "string", "", {""}, ""});
  cases.push_back({newDurationPtrValue(&od), false, "duration", "", {"0"}, "0s"});
  // A choice's Type label is its choices joined with "|".
  cases.push_back({newChoiceValue(&choice, {"json", "table"}), false, "json|table", "json", {"table"}, "table"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.type + " initially " + c.initial);
    EXPECT_EQ(c.v->IsBool(), c.isBool);
    EXPECT_EQ(c.v->Type(), c.type);
    EXPECT_EQ(c.v->String(), c.initial);
    for (const auto& text : c.sets) EXPECT_FALSE(c.v->Set(text)) << text;
    EXPECT_EQ(c.v->String(), c.after);
  }
  // Optional kinds hold a value once set, even an empty or zero one.
  EXPECT_TRUE(os.has_value());
  EXPECT_TRUE(oi.has_value());
  EXPECT_EQ(sl, (std::vector<std::string>{"a", "", "b", ""}));
}

// A rejected Set returns the conversion error and leaves the variable's earlier value. For
// example, 9223372036854775808 is one past the int64 maximum and leaves 5. The int array does not
// split at commas, unlike the string array. Choices are case-sensitive, and the text is quoted
// with escapes in the message.
TEST(ValueKinds, RejectedTextLeavesTheVariableAlone) {
  bool b = true;
  int64_t i = 5;
  std::chrono::nanoseconds d{7};
  std::optional<int64_t> oi;
  std::string choice = "json";
  std::vector<int64_t> il{1};
  struct Case { std::unique_ptr<Value> v; std::string text, err, before; };
  std::vector<Case> cases;
  cases.push_back({newBoolValue(&b), "maybe", R"(strconv.ParseBool: parsing "maybe": invalid syntax)", "true"});
  cases.push_back({newIntValue(&i), "1.5", R"(strconv.ParseInt: parsing "1.5": invalid syntax)", "5"});
  cases.push_back({newIntValue(&i), "9223372036854775808",
                   R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)", "5"});
  cases.push_back({newDurationValue(&d), "5", R"(time: missing unit in duration "5")", "7ns"});
  cases.push_back({newIntPtrValue(&oi), "x", R"(strconv.ParseInt: parsing "x": invalid syntax)", ""});
  cases.push_back({newIntArrayValue(&il), "1,2", R"(strconv.ParseInt: parsing "1,2": invalid syntax)", "1"});
  cases.push_back({newChoiceValue(&choice, {"json", "table"}), "JSON",
                   R"(invalid choice: "JSON" (valid: json, table))", "json"});
  cases.push_back({newChoiceValue(&choice, {"json", "table"}), "a\"b\n",
                   R"(invalid choice: "a\"b\n" (valid: json, table))", "json"});
  for (auto& c : cases) {
    Error err = c.v->Set(c.text);
    EXPECT_EQ(err.message(), c.err) << c.text;
    EXPECT_EQ(c.v->String(), c.before) << c.text;
  }
  // The optional int stays empty after its only Set failed.
  EXPECT_FALSE(oi.has_value());
  std::string ch = "json";
  // A choice error wraps ErrInvalidChoice, so callers can test for it.
  EXPECT_TRUE(isError(newChoiceValue(&ch, {"json"})->Set("x"), ErrInvalidChoice));
}

// These texts are the prefixes seen in wrapped messages, such as "flag needs an argument: -s".
TEST(SentinelErrors, HaveTheirTexts) {
  EXPECT_EQ(ErrUnknownFlag.message(), "unknown flag");
  EXPECT_EQ(ErrMissingValue.message(), "flag needs an argument");
  EXPECT_EQ(ErrInvalidValue.message(), "invalid flag value");
  EXPECT_EQ(ErrInvalidChoice.message(), "invalid choice");
  EXPECT_EQ(ErrHelp.message(), "help requested");
  EXPECT_EQ(ErrShowHelp.message(), "show help");
}

// Parsing with the flag sets of the program's own options records.
TEST(FlagSetParse, ProgramRecords) {
  // Each case gets a fresh OvraCommands, and its flags function picks which command's FlagSet to
  // parse; an empty err means Parse must succeed.
  struct Case {
    std::string what;
    std::function<FlagSet*(OvraCommands&)> flags;
    Args args;
    std::string err;  // empty: success
    std::function<void(OvraCommands&)> check;
  };
  auto shell = [](OvraCommands& c) { return c.shell->FlagSet(); };
  auto create = [](OvraCommands& c) { return c.create->FlagSet(); };
  auto exec = [](OvraCommands& c) { return c.exec->FlagSet(); };
  // In a short cluster each boolean letter sets true. The first letter that takes a value uses the
  // rest of the word, or the next argument when it ends the word. That value may start with a
  // boolean letter (-sa gives Session "a") but not with a letter that itself takes a value (-ss1,
  // -sv). Booleans take a value only after "=", and a value-taking flag swallows the next word
  // even if it starts with a dash.
  const Case cases[] = {
      {"cluster of booleans", [](OvraCommands& c) { return c.backupInfo->FlagSet(); }, {"-fj", "a.bak"}, "",
       [](OvraCommands& c) {
         auto* r = c.backupInfo->config();
         EXPECT_TRUE(r->Files);
         EXPECT_TRUE(r->Json);
         EXPECT_FALSE(r->Stream);
         EXPECT_EQ(r->File, "a.bak");
       }},
      {"last letter takes the next argument", shell, {"-as", "s1"}, "",
       [](OvraCommands& c) {
         EXPECT_TRUE(c.shell->config()->Attach);
         EXPECT_EQ(c.shell->config()->Session, "s1");
       }},
      {"rest of cluster is the value", shell, {"-sdev"}, "",
       [](OvraCommands& c) { EXPECT_EQ(c.shell->config()->Session, "dev"); }},
      {"value cannot start with a non-boolean letter", shell, {"-ss1"}, "flag needs an argument: -s", nullptr},
      {"boolean letter does not stop the value", shell, {"-sa"}, "",
       [](OvraCommands& c) {
         EXPECT_EQ(c.shell->config()->Session, "a");
         EXPECT_FALSE(c.shell->config()->Attach);
       }},
      {"vm letter stops the value", shell, {"-sv"}, "flag needs an argument: -s", nullptr},
      {"empty value after =", shell, {"--session="}, "",
       [](OvraCommands& c) { EXPECT_EQ(c.shell->config()->Session, ""); }},
      {"boolean never takes the next argument", shell, {"--attach", "false"}, "",
       [](OvraCommands& c) {
         EXPECT_TRUE(c.shell->config()->Attach);
         EXPECT_EQ(c.shell->FlagSet()->Args(), Args{"false"});
       }},
      {"boolean with = value", shell, {"--attach", "--attach=false"}, "",
       [](OvraCommands& c) { EXPECT_FALSE(c.shell->config()->Attach); }},
      {"boolean with bad = value", shell, {"--attach=maybe"},
       R"(invalid flag value: --attach: strconv.ParseBool: parsing "maybe": invalid syntax)", nullptr},
      {"boolean with empty = value", shell, {"--root="},
       R"(invalid flag value: --root: strconv.ParseBool: parsing "": invalid syntax)", nullptr},
      {"string takes a dash word", shell, {"--vm", "--attach"}, "",
       [](OvraCommands& c) {
         EXPECT_EQ(c.shell->config()->VM, "--attach");
         EXPECT_FALSE(c.shell->config()->Attach);
       }},
      {"short string takes a dash word", shell, {"-v", "-a"}, "",
       [](OvraCommands& c) { EXPECT_EQ(c.shell->config()->VM, "-a"); }},
      {"long value missing", shell, {"--vm"}, "flag needs an argument: --vm", nullptr},
      {"short value missing", shell, {"-a", "-v"}, "flag needs an argument: -v", nullptr},
      {"value after = keeps later =", shell, {"--vm=a=b"}, "",
       [](OvraCommands& c) { EXPECT_EQ(c.shell->config()->VM, "a=b"); }},
      {"unknown long", shell, {"--nope"}, "unknown flag: --nope", nullptr},
      {"unknown long with value", shell, {"--nope=1"}, "unknown flag: --nope", nullptr},
      {"unknown long with empty name", shell, {"--=x"}, "unknown flag: --", nullptr},
      {"unknown short", shell, {"-x"}, "unknown flag: -x", nullptr},
      {"unknown short after known", shell, {"-ax"}, "unknown flag: -x", nullptr},
      {"non-ASCII short letter", shell, {"-\xC3\xA9"}, "unknown flag: -\xC3\xA9", nullptr},
      {"invalid UTF-8 short letter", shell, {"-\xff"}, "unknown flag: -\xEF\xBF\xBD", nullptr},
      {"help words are flags once help is off", shell, {"-h"}, "unknown flag: -h", nullptr},
      {"file list splits and repeats", create, {"--file", "a:b,c:d", "--file", "e:f"}, "",
       [](OvraCommands& c) {
         EXPECT_EQ(c.create->config()->Files, (Args{"a:b", "c:d", "e:f"}));
       }},
      {"extra positional is ignored", create, {"box1", "extra"}, "",
       [](OvraCommands& c) {
         EXPECT_EQ(c.create->config()->ID, "box1");
         // Args() keeps every positional, including the one mapped to ID, and the extra one is no
         // error.
         EXPECT_EQ(c.create->FlagSet()->Args(), (Args{"box1", "extra"}));
       }},
      {"flags between positionals", create, {"--no-network", "box1", "-i", "alpine", "--claude"}, "",
       [](OvraCommands& c) {
         auto* r = c.create->config();
         EXPECT_EQ(r->ID, "box1");
         EXPECT_EQ(r->Image, "alpine");
         EXPECT_TRUE(r->DisableNetwork);
         EXPECT_TRUE(r->Claude);
       }},
      {"double dash ends flags", exec, {"-t", "--", "ls", "-la"}, "",
       [](OvraCommands& c) {
         EXPECT_TRUE(c.exec->config()->ForcePTY);
         EXPECT_EQ(c.exec->config()->Command, (Args{"ls", "-la"}));
       }},
      {"double dash between words", exec, {"ls", "--", "-la"}, "",
       [](OvraCommands& c) { EXPECT_EQ(c.exec->config()->Command, (Args{"ls", "-la"})); }},
      {"only the first double dash ends flags", exec, {"--", "--", "-x"}, "",
       [](OvraCommands& c) { EXPECT_EQ(c.exec->config()->Command, (Args{"--", "-x"})); }},
      {"lone double dash", exec, {"--"}, "",
       [](OvraCommands& c) { EXPECT_TRUE(c.exec->config()->Command.empty()); }},
      {"dash word before double dash", exec, {"ls", "-la"}, "unknown flag: -l", nullptr},
      {"short T is disablepty", exec, {"-tT", "true"}, "",
       [](OvraCommands& c) {
         EXPECT_TRUE(c.exec->config()->ForcePTY);
         EXPECT_TRUE(c.exec->config()->DisablePTY);
         EXPECT_EQ(c.exec->config()->Command, Args{"true"});
       }},
      {"derived long name", exec, {"--disablepty=1"}, "",
       [](OvraCommands& c) { EXPECT_TRUE(c.exec->config()->DisablePTY); }},
      {"lone dash and empty words are arguments", [](OvraCommands& c) { return c.list->FlagSet(); },
       {"-", "", "x"}, "",
       [](OvraCommands& c) { EXPECT_EQ(c.list->FlagSet()->Args(), (Args{"-", "", "x"})); }},
      {"sync positionals in order", [](OvraCommands& c) { return c.sync->FlagSet(); },
       {"./site", "--dry-run", "vm:www", "--owner", "a:b"}, "",
       [](OvraCommands& c) {
         auto* r = c.sync->config();
         EXPECT_EQ(r->Src, "./site");
         EXPECT_EQ(r->Dst, "vm:www");
         EXPECT_TRUE(r->DryRun);
         EXPECT_EQ(r->Owner, "a:b");
       }},
      {"vm is positional only for the shared record", [](OvraCommands& c) { return c.get->FlagSet(); },
       {"--vm", "web1"}, "unknown flag: --vm", nullptr},
      {"and so is its short letter", [](OvraCommands& c) { return c.get->FlagSet(); },
       {"-v", "web1"}, "unknown flag: -v", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OvraCommands cmds;
    FlagSet* fs = c.flags(cmds);
    // With auto help off, -h and --help are parsed like any other flag, and are unknown here.
    fs->setDisableAutoHelp(true);
    Error err = fs->Parse(c.args);
    EXPECT_EQ(err.message(), c.err);
    if (c.check) c.check(cmds);
  }
}

// Parse wraps each failure with the flag's name but keeps the sentinel, so isError still matches.
TEST(FlagSetParse, ErrorsKeepTheirSentinels) {
  struct Case { Args args; const Error* sentinel; };
  const Case cases[] = {
      {{"--nope"}, &ErrUnknownFlag},
      {{"-x"}, &ErrUnknownFlag},
      {{"--vm"}, &ErrMissingValue},
      {{"-s"}, &ErrMissingValue},
      {{"--attach=2"}, &ErrInvalidValue},
  };
  for (const auto& c : cases) {
    OvraCommands cmds;
    Error err = cmds.shell->FlagSet()->Parse(c.args);
    EXPECT_TRUE(isError(err, *c.sentinel)) << err.message();
  }
}

// Parse stores each flag as it goes and does not roll back when a later word fails.
TEST(FlagSetParse, SetValuesSurviveALaterFailure) {
  OvraCommands cmds;
  Error err = cmds.shell->FlagSet()->Parse({"-a", "--session", "s1", "--bogus"});
  EXPECT_EQ(err.message(), "unknown flag: --bogus");
  EXPECT_TRUE(cmds.shell->config()->Attach);
  EXPECT_EQ(cmds.shell->config()->Session, "s1");
}

// Each Parse replaces Args() and the rest field rather than adding to them, and parsed() is true
// after a successful parse.
TEST(FlagSetParse, ArgsAndRestAreResetOnEveryParse) {
  OvraCommands cmds;
  FlagSet* fs = cmds.exec->FlagSet();
  ASSERT_FALSE(fs->Parse({"a", "b"}));
  ASSERT_FALSE(fs->Parse({"c"}));
  EXPECT_EQ(fs->Args(), Args{"c"});
  EXPECT_EQ(cmds.exec->config()->Command, Args{"c"});
  EXPECT_TRUE(fs->parsed());
}

// Plain storage for hand-registered flags; Unknown and Rest are wired in through setUnknownField
// and setRestField.
struct Numbers {
  int64_t N = 0;
  std::chrono::nanoseconds Wait{0};
  std::vector<int64_t> Ports;
  std::vector<bool> Bits;
  std::optional<std::string> Label;
  std::vector<std::string> Unknown;
  std::vector<std::string> Rest;
};

// From the first unknown flag on, that flag and every later word go to Unknown, including known
// flags, so "-n 4" leaves N at 3. Words before it, and words after "--", go to Rest. A cluster
// whose first letter is unknown is collected whole, without looking at its other letters.
TEST(FlagSetParse, UnknownFlagsCollectedFromTheFirstOnWhenAllowed) {
  struct Case { Args args; Args unknown, rest; int64_t n; };
  const Case cases[] = {
      {{"-n", "3", "--other", "x", "-n", "4"}, {"--other", "x", "-n", "4"}, {}, 3},
      {{"a", "-zn", "b"}, {"-zn", "b"}, {"a"}, 0},  // the rest of the cluster is not looked at
      {{"a", "--", "--other"}, {}, {"a", "--other"}, 0},
      {{"-z"}, {"-z"}, {}, 0},
  };
  for (const auto& c : cases) {
    Numbers r;
    FlagSet fs;
    fs.IntVar(&r.N, "n", 'n', 0, "count");
    fs.setUnknownField(&r.Unknown);
    fs.setRestField(&r.Rest);
    EXPECT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(r.Unknown, c.unknown);
    EXPECT_EQ(r.Rest, c.rest);
    EXPECT_EQ(r.N, c.n);
  }
}

// The successful case gives N 12 and Wait 1m30s, which is 90 s. --port appends once per use (80,
// 443), -bb appends true twice, and --label= makes the optional hold an empty string. Conversion
// failures read "invalid flag value: <flag as typed>: <error>". In "-n12x" the value is the rest
// of the cluster, and "-nw" fails because w is a letter that takes a value.
TEST(FlagSetParse, TypedFlagsAndConversionErrors) {
  struct Case { Args args; std::string err; };
  const Case cases[] = {
      {{"--n", "12", "-w", "1m30s", "--port", "80", "--port=443", "-bb", "--label="}, ""},
      {{"--n", "twelve"}, R"(invalid flag value: --n: strconv.ParseInt: parsing "twelve": invalid syntax)"},
      {{"-n12x"}, R"(invalid flag value: -n: strconv.ParseInt: parsing "12x": invalid syntax)"},
      {{"-w", "5"}, R"(invalid flag value: -w: time: missing unit in duration "5")"},
      {{"--wait=1d"}, R"(invalid flag value: --wait: time: unknown unit "d" in duration "1d")"},
      {{"--port", "1,2"}, R"(invalid flag value: --port: strconv.ParseInt: parsing "1,2": invalid syntax)"},
      {{"-nw"}, R"(flag needs an argument: -n)"},
  };
  for (const auto& c : cases) {
    Numbers r;
    FlagSet fs;
    fs.IntVar(&r.N, "n", 'n', 0, "count");
    fs.DurationVar(&r.Wait, "wait", 'w', std::chrono::seconds(1), "wait");
    fs.IntArrayVar(&r.Ports, "port", 0, "ports");
    fs.BoolArrayVar(&r.Bits, "bit", 'b', "bits");
    fs.Var(newStringPtrValue(&r.Label), "label", 0, "label");
    Error err = fs.Parse(c.args);
    EXPECT_EQ(err.message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.N, 12);
      EXPECT_EQ(r.Wait, std::chrono::seconds(90));
      EXPECT_EQ(r.Ports, (std::vector<int64_t>{80, 443}));
      EXPECT_EQ(r.Bits, (std::vector<bool>{true, true}));
      EXPECT_EQ(r.Label, std::optional<std::string>(""));
    }
  }
}

TEST(FlagSetParse, PositionalConversionFailureNamesThePosition) {
  int64_t port = 0;
  FlagSet fs;
  // Position 1 is the second positional word, and its text goes through the callback. parseInt
  // returning a truthy error becomes "bad <text>".
  fs.setPositional(1, PositionalField{"Port", "", [&](std::string_view t) -> Error {
                                        return parseInt(t, 64, port) ? newError("bad {}", t) : Error();
                                      },
                                      "int"});
  EXPECT_FALSE(fs.Parse({"only-one"}));  // a position without an argument is left alone
  // The callback's error is wrapped with the position index.
  EXPECT_EQ(fs.Parse({"a", "x"}).message(), "invalid value for position 1: bad x");
  // Words past the last converted position are accepted.
  EXPECT_FALSE(fs.Parse({"a", "8080", "more"}));
  EXPECT_EQ(port, 8080);
}

// A FlagSet with help on treats -h or --help as help: Parse returns ErrHelp and writes to its
// output. This does not happen after "--", or when a registered flag owns the letter h. It also
// does not happen when unknown collection is on and other words come first, because the help word
// is then collected.
TEST(FlagSetParse, OwnHelpUnlessDisabledOrShadowed) {
  struct Case { bool defineH, allowUnknown; Args args; bool help; };
  const Case cases[] = {
      {false, false, {"-h"}, true},
      {false, false, {"x", "--help"}, true},
      {false, false, {"--", "-h"}, false},
      {true, false, {"-h"}, false},                // -h is the flag's own letter
      {false, true, {"word", "-h"}, false},        // collecting unknown flags with other args
      {false, true, {"-h"}, true},
  };
  for (const auto& c : cases) {
    bool hflag = false;
    std::vector<std::string> unknown;
    FlagSet fs("tool");
    std::ostringstream out;
    fs.setOutput(&out);
    if (c.defineH) fs.BoolVar(&hflag, "host", 'h', false, "host mode");
    if (c.allowUnknown) fs.setUnknownField(&unknown);
    Error err = fs.Parse(c.args);
    EXPECT_EQ(err == ErrHelp, c.help) << err.message();
    EXPECT_EQ(!out.str().empty(), c.help);
  }
}

// VisitAll lists flags with long names first, in byte order (so "Zeta" comes before "alpha"), then
// short-only flags ordered by letter.
TEST(FlagSetVisitAll, LongNamesInByteOrderThenShortOnly) {
  bool a = false, b = false, c = false, d = false, e = false;
  FlagSet fs;
  fs.BoolVar(&a, "", 'z', false, "");
  fs.BoolVar(&b, "beta", 0, false, "");
  fs.BoolVar(&c, "Zeta", 'q', false, "");
  fs.BoolVar(&d, "", 'b', false, "");
  fs.BoolVar(&e, "alpha", 'a', false, "");
  std::vector<std::string> order;
  fs.VisitAll([&](const Flag& f) { order.push_back(f.Name.empty() ? std::string(1, char(f.Short)) : f.Name); });
  EXPECT_EQ(order, (Args{"Zeta", "alpha", "beta", "b", "z"}));
}

// Registering the same long name and letter again sends both --name and -n to the later flag. The
// first flag keeps its default "one", and VisitAll still lists both.
TEST(FlagSetVar, LaterRegistrationWinsLookupButBothAreListed) {
  std::string first, second;
  FlagSet fs;
  fs.StringVar(&first, "name", 'n', "one", "first");
  fs.StringVar(&second, "name", 'n', "two", "second");
  ASSERT_FALSE(fs.Parse({"--name", "x", "-n", "y"}));
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "y");
  int count = 0;
  fs.VisitAll([&](const Flag&) { ++count; });
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace ovra::fw
