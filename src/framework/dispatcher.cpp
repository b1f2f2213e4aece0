/*
 * Routes one command line to a registered command. Paths are stored normalised in a byte-ordered
 * map, and every lookup normalises the words it tries, so spacing never matters. Execute first
 * lets completion answer, then looks for help words, then resolves the command while skipping
 * flags that stand between its words, and finally parses the remaining arguments with the
 * command's flag set before calling Run. Both lookups try the longest run of words first and fall
 * back to shorter ones.
 */
#include "framework/dispatcher.h"

#include <algorithm>
#include <iostream>

#include "base/quote.h"
#include "base/text.h"

namespace ovra::fw {

namespace {

bool beginsWithDash(std::string_view s) { return !s.empty() && s[0] == '-'; }

// A count past the end stops at the last word.
std::string joinWords(const std::vector<std::string>& words, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// One flag token met while the command words were collected.
struct flagInfo {
  std::string flag;
  std::string value;
  bool hasValue = false;
  // Position in the original arguments; it separates flags met before the last command word from
  // those after it.
  size_t index = 0;
};

}  // namespace

// Example: " sessions\t kill " becomes "sessions kill"; leading and trailing space vanish and
// every other code point is copied byte for byte.
std::string normalizeCommandPath(std::string_view path) {
  std::string out;
  bool inWord = false;
  for (size_t i = 0; i < path.size();) {
    size_t w = 1;
    const char32_t r = decodeRune(path, i, w);
    // An invalid byte decodes as U+FFFD with width 1 and is kept as it is.
    if (isUnicodeSpace(r) && !(r == 0xFFFD && w == 1)) {
      inWord = false;
    } else {
      if (!inWord && !out.empty()) out.push_back(' ');
      out.append(path.substr(i, w));
      inWord = true;
    }
    i += w;
  }
  return out;
}

CommandOption WithUsage(std::string text) {
  return [text = std::move(text)](funcCommand& c) { c.usage = text; };
}

Dispatcher::Dispatcher(std::string name) : name_(std::move(name)), out_(&std::cout) {}

Dispatcher NewDispatcher(std::string name) { return Dispatcher(std::move(name)); }

// A null command is stored with empty usage text.
void Dispatcher::Dispatch(std::string_view path, std::shared_ptr<Command> command) {
  std::string key = normalizeCommandPath(path);
  std::string usage = command ? command->Usage() : std::string();
  commands_.insert_or_assign(key, CommandEntry{key, std::move(command), std::move(usage)});
}

const CommandEntry* Dispatcher::entryFor(std::string_view normalisedPath) const {
  auto it = commands_.find(std::string(normalisedPath));
  return it == commands_.end() ? nullptr : &it->second;
}

// Matches by raw string prefix, not by whole words: "sess" counts as a prefix of "sessions".
bool Dispatcher::anyPathBeginsWith(std::string_view prefix) const {
  for (const auto& [path, entry] : commands_) {
    if (std::string_view(path).starts_with(prefix)) return true;
  }
  return false;
}

Error Dispatcher::Execute(const std::vector<std::string>& args) {
  if (HandleCompletion(args)) return {};
  if (args.empty()) return showHelp();

  bool hasHelp = false;
  // Any "-h", "--help" or bare "help" before "--" counts as a help request, wherever it stands.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help" || a == "help") {
      hasHelp = true;
      break;
    }
  }

  auto [entry, allArgs] = findCommandWithInterspersedFlags(args);

  // True if any non-dash word before "--" follows the command, flag values included: "--vm web1"
  // makes it true.
  bool hasOtherArgs = false;
  for (const auto& a : allArgs) {
    if (a == "--") break;
    if (beginsWithDash(a)) continue;
    hasOtherArgs = true;
    break;
  }

  if (!entry) {
    if (hasHelp) return showHelp();
    return newError("unknown command: {}", joinWords(args, args.size()));
  }

  ovra::fw::FlagSet* flags = entry->Command ? entry->Command->FlagSet() : nullptr;
  bool shouldShowHelp = hasHelp;
  // A command that accepts unknown flags and has other arguments gets -h itself instead of its
  // help page.
  if (flags && flags->allowUnknownFlags() && hasOtherArgs) shouldShowHelp = false;
  if (shouldShowHelp) return showCommandHelp(*entry);
  if (!flags) {
    // Without a flag set there is nothing to parse: the command sees the arguments as they are.
    ovra::fw::FlagSet none;
    Error runErr = entry->Command ? entry->Command->Run(none, allArgs) : Error();
    if (runErr && isError(runErr, ErrShowHelp)) return showCommandHelp(*entry);
    return runErr;
  }

  // Help was decided above, so Parse must not print a page of its own.
  flags->setDisableAutoHelp(true);
  if (Error err = flags->Parse(allArgs)) return errorf("error parsing flags: {}", err);
  Error runErr = entry->Command->Run(*flags, flags->Args());
  if (runErr && isError(runErr, ErrShowHelp)) return showCommandHelp(*entry);
  return runErr;
}

std::pair<const CommandEntry*, std::vector<std::string>>
Dispatcher::findCommandWithInterspersedFlags(const std::vector<std::string>& args) const {
  std::vector<std::string> commandParts;
  std::vector<size_t> commandPartIndices;
  std::vector<flagInfo> flagInfos;

  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (!beginsWithDash(a)) {
      commandParts.push_back(a);
      commandPartIndices.push_back(i);
      ++i;
      continue;
    }
    const bool hasCandidate = i + 1 < args.size() && !beginsWithDash(args[i + 1]);
    bool nextIsCommand = false;
    if (hasCandidate) {
      std::vector<std::string> trial = commandParts;
      trial.push_back(args[i + 1]);
      const std::string testPath = normalizeCommandPath(joinWords(trial, trial.size()));
      nextIsCommand = anyPathBeginsWith(testPath);
    }
    if (hasCandidate && !nextIsCommand) {
      flagInfos.push_back(flagInfo{a, args[i + 1], true, i});
      i += 2;
    } else {
      flagInfos.push_back(flagInfo{a, "", false, i});
      i += 1;
    }
  }

  // Longest command first: "sessions kill s1" is not registered, "sessions kill" is, its last word
  // at index 3. The flags met before that index come first, then every argument after it, giving
  // {"--vm","web1","s1"}.
  for (size_t count = commandParts.size(); count >= 1; --count) {
    const std::string key = normalizeCommandPath(joinWords(commandParts, count));
    const CommandEntry* entry = entryFor(key);
    if (!entry) continue;
    const ovra::fw::FlagSet* flags = entry->Command ? entry->Command->FlagSet() : nullptr;
    const size_t lastCommandIndex = commandPartIndices[count - 1];

    std::vector<std::string> fullArgs;
    for (const auto& fi : flagInfos) {
      if (fi.index > lastCommandIndex) continue;
      fullArgs.push_back(fi.flag);
      if (fi.hasValue) fullArgs.push_back(fi.value);
    }
    fullArgs.insert(fullArgs.end(), args.begin() + static_cast<std::ptrdiff_t>(lastCommandIndex) + 1,
                    args.end());

    // The candidate stands only if each such flag is known by long name or short letter and none
    // given a value is boolean; -h and --help pass unregistered, and a command without a flag set
    // fails on any other flag. Otherwise the next shorter path is tried.
    bool valid = true;
    for (const auto& fi : flagInfos) {
      if (fi.index > lastCommandIndex) continue;
      std::string_view flagName = fi.flag;
      if (flagName.starts_with("--")) flagName.remove_prefix(2);
      if (flagName.starts_with("-")) flagName.remove_prefix(1);
      // A one-character name may be a short letter; compare code points, not bytes.
      char32_t letter = 0;
      if (!flagName.empty()) {
        size_t width = 1;
        const char32_t r = decodeRune(flagName, 0, width);
        if (width == flagName.size()) letter = r;
      }
      bool flagFound = false;
      if (flags) {
        flags->VisitAll([&](const Flag& f) {
          const bool shortMatch = letter != 0 && letter == f.Short;
          if (shortMatch || flagName == f.Name) {
            flagFound = true;
            if (fi.hasValue && f.Value->IsBool()) valid = false;
          }
        });
      }
      const bool isHelpFlag = fi.flag == "-h" || fi.flag == "--help";
      if (!flagFound && !isHelpFlag) valid = false;
    }
    if (valid) return {entry, std::move(fullArgs)};
  }
  return {nullptr, args};
}

std::pair<const CommandEntry*, std::vector<std::string>> Dispatcher::findCommand(
    const std::vector<std::string>& args) const {
  // A flag among the words simply fails to join into a registered path: {"sessions","kill","--vm"}
  // resolves to "sessions kill" with {"--vm"} after it.
  for (size_t count = args.size(); count >= 1; --count) {
    const std::string key = normalizeCommandPath(joinWords(args, count));
    if (const CommandEntry* entry = entryFor(key)) {
      return {entry, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(count),
                                              args.end())};
    }
  }
  return {nullptr, args};
}

std::vector<const CommandEntry*> Dispatcher::getSubCommands(std::string_view parent) const {
  // The trailing space keeps "sessionsx" out and the next check drops deeper paths: for
  // "sessions", "sessions kill" is returned but "sessions kill all" is not.
  const std::string prefix = std::string(parent) + " ";
  std::vector<const CommandEntry*> out;
  for (const auto& [path, entry] : commands_) {
    if (!path.starts_with(prefix)) continue;
    if (std::string_view(path).substr(prefix.size()).find(' ') != std::string_view::npos) continue;
    out.push_back(&entry);
  }
  // The registry is a byte-ordered map, so `out` is already sorted by path.
  return out;
}

}  // namespace ovra::fw
