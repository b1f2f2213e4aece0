// The command registry and router. Commands are registered under one- or several-word paths
// ("sessions kill"); Execute turns one run's arguments into a completion answer, a help page, an
// error or one command's Run. The words of a command path may be preceded or interrupted by flags
// and their values ("sessions --vm web1 kill s1"), which the lookup recognises without knowing in
// advance which flags take values. Help and completion go to the output stream (standard output by
// default); errors are only returned, never printed.
#pragma once

#include <concepts>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/flags.h"

namespace ovra::fw {

class Command {
 public:
  virtual ~Command() = default;
  // The command's flag set; the dispatcher parses it before Run.
  virtual ovra::fw::FlagSet* FlagSet() = 0;
  // Runs with the parsed flag set and its non-flag arguments. Returning ErrShowHelp (or an error
  // wrapping it) asks for the command's help page instead of failing.
  virtual Error Run(ovra::fw::FlagSet& flags, const std::vector<std::string>& args) = 0;
  // One-line usage text; may be empty.
  virtual std::string Usage() const = 0;
};

struct CommandEntry {
  std::string Path;  // normalised: words separated by one space
  std::shared_ptr<ovra::fw::Command> Command;
  std::string Usage;
};

using OutputFormat = std::string;

// What command options act on.
struct funcCommand {
  ovra::fw::FlagSet* flags = nullptr;
  std::function<Error(ovra::fw::FlagSet&, const std::vector<std::string>&)> handler;
  std::string usage;
  OutputFormat outputFormat;
};

using CommandOption = std::function<void(funcCommand&)>;

// Sets the command's one-line usage text.
CommandOption WithUsage(std::string text);

// One completion candidate.
struct Completion {
  std::string Value;
  std::string Description;
  bool IsBool = false;
};

// Candidates of a flag set for a prefix ("--", "-", "-x", "" or a word), sorted by Value.
std::vector<Completion> GetFlagCompletions(const FlagSet& flags, std::string_view prefix);

// Splits at runs of white space and joins the words with single spaces.
std::string normalizeCommandPath(std::string_view path);

class Dispatcher {
 public:
  explicit Dispatcher(std::string name);

  // Registers `command` under `path` (normalised), replacing any entry already there.
  void Dispatch(std::string_view path, std::shared_ptr<Command> command);
  template <class C>
    requires std::derived_from<C, Command>
  void Dispatch(std::string_view path, std::unique_ptr<C> command) {
    Dispatch(path, std::shared_ptr<Command>(std::move(command)));
  }

  // Runs one command line (the arguments after the program name).
  Error Execute(const std::vector<std::string>& args);

  // Where help and completion output goes; standard output unless changed.
  void setOutput(std::ostream* out) { out_ = out; }

  const std::string& name() const { return name_; }
  const std::map<std::string, CommandEntry>& commands() const { return commands_; }

  // The matched entry (or null) and the arguments its flag set is to parse; flags may stand
  // before or between the command words.
  std::pair<const CommandEntry*, std::vector<std::string>> findCommandWithInterspersedFlags(
      const std::vector<std::string>& args) const;
  // Plain lookup, longest path first, no flag skipping: the entry (or null) and what follows it.
  std::pair<const CommandEntry*, std::vector<std::string>> findCommand(
      const std::vector<std::string>& args) const;
  // Direct sub-commands of `parent`, sorted by path.
  std::vector<const CommandEntry*> getSubCommands(std::string_view parent) const;

  // Help pages.
  Error showHelp() const;
  Error showCommandHelp(const CommandEntry& entry) const;

  // Shell completion. HandleCompletion answers a completion request and returns true, or returns
  // false having written nothing. The bash side reads COMP_LINE from the environment.
  bool HandleCompletion(const std::vector<std::string>& args) const;
  void PrintBashCompletions(const std::vector<std::string>& words) const;
  void PrintZshCompletions(const std::vector<std::string>& words) const;
  std::vector<Completion> GetCommandCompletions(std::string_view prefix) const;
  std::string GenerateBashCompletion() const;
  std::string GenerateZshCompletion() const;

 private:
  bool anyPathBeginsWith(std::string_view prefix) const;
  const CommandEntry* entryFor(std::string_view normalisedPath) const;

  std::map<std::string, CommandEntry> commands_;
  std::string name_;
  std::ostream* out_;
};

Dispatcher NewDispatcher(std::string name);

}  // namespace ovra::fw
