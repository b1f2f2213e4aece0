// Shell completion. bash calls the program back with the words typed so far (through the script
// that --generate-bash-completion prints, or with COMP_LINE set); zsh gets a script holding the
// command list as it was when the script was generated.
#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "base/quote.h"
#include "framework/dispatcher.h"

namespace ovra::fw {

namespace {

// Byte order of the text, so "--all" precedes "--vm" and "-a"; every candidate list goes through
// here before it is printed.
void sortByValue(std::vector<Completion>& v) {
  std::sort(v.begin(), v.end(),
            [](const Completion& a, const Completion& b) { return a.Value < b.Value; });
}

std::string runeText(char32_t r) {
  std::string out;
  appendUtf8(out, r);
  return out;
}

// Inside a single-quoted zsh word an apostrophe has to close the quote, appear double-quoted and
// reopen the quote.
std::string escapeSingleQuoted(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// For a word of exactly two characters, its second one (a possible short letter); else 0.
char32_t secondAndLastRune(std::string_view word) {
  // decodeRune reports each code point's byte width, so "-v" gives widths 1 and 1, summing to the
  // size 2, and returns 'v'; "-" and "-vv" return 0. The first character is not checked to be a
  // dash.
  if (word.empty()) return 0;
  size_t first = 1;
  decodeRune(word, 0, first);
  if (first >= word.size()) return 0;
  size_t second = 1;
  const char32_t r = decodeRune(word, first, second);
  return first + second == word.size() ? r : 0;
}

}  // namespace

// The prefix is read four ways: "--x" matches long names starting with x, a lone "-" lists every
// short letter, "-x" returns that flag only if x is a registered letter, and "" lists long then
// short flags; any other word, "-xy" included, yields nothing.
std::vector<Completion> GetFlagCompletions(const FlagSet& flags, std::string_view prefix) {
  std::vector<Completion> out;
  auto addLong = [&](std::string_view after) {
    for (const auto& [name, flag] : flags.flags()) {
      if (std::string_view(name).starts_with(after)) {
        out.push_back(Completion{"--" + name, flag->Usage, flag->Value->IsBool()});
      }
    }
  };
  auto addShort = [&] {
    for (const auto& [letter, flag] : flags.shortMap()) {
      out.push_back(Completion{"-" + runeText(letter), flag->Usage, flag->Value->IsBool()});
    }
  };
  if (prefix.starts_with("--")) {
    addLong(prefix.substr(2));
  } else if (prefix.starts_with("-")) {
    if (prefix.size() == 1) {
      addShort();
    } else if (const char32_t letter = secondAndLastRune(prefix)) {
      if (const Flag* flag = flags.lookupShort(letter)) {
        // The typed prefix comes back unchanged, confirming a complete short flag rather than
        // widening it.
        out.push_back(Completion{std::string(prefix), flag->Usage, flag->Value->IsBool()});
      }
    }
  } else if (prefix.empty()) {
    addLong("");
    addShort();
  }
  sortByValue(out);
  return out;
}

// Normalising first lets "sessions   k" match "sessions kill"; the match is a plain string prefix
// over whole paths, so "sess" yields every path under "sessions" as well.
std::vector<Completion> Dispatcher::GetCommandCompletions(std::string_view prefix) const {
  const std::string normalised = normalizeCommandPath(prefix);
  std::vector<Completion> out;
  for (const auto& [path, entry] : commands_) {
    if (path.starts_with(normalised)) out.push_back(Completion{path, entry.Usage, false});
  }
  sortByValue(out);
  return out;
}

bool Dispatcher::HandleCompletion(const std::vector<std::string>& args) const {
  // A non-empty COMP_LINE makes every argument, the first included, count as typed words.
  if (const char* line = std::getenv("COMP_LINE"); line && *line) {
    PrintBashCompletions(args);
    return true;
  }
  if (args.empty()) return false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "--complete-zsh") {
    PrintZshCompletions(rest);
    return true;
  }
  if (args[0] == "--complete-bash") {
    PrintBashCompletions(rest);
    return true;
  }
  if (args[0] == "--generate-bash-completion") {
    *out_ << GenerateBashCompletion();
    out_->flush();
    return true;
  }
  if (args[0] == "--generate-zsh-completion") {
    *out_ << GenerateZshCompletion();
    out_->flush();
    return true;
  }
  return false;
}

void Dispatcher::PrintBashCompletions(const std::vector<std::string>& words) const {
  std::string text;
  auto emit = [&](const std::vector<Completion>& candidates) {
    for (const auto& c : candidates) text += c.Value + "\n";
  };
  if (words.empty()) {
    emit(GetCommandCompletions(""));
  } else {
    const std::string& current = words.back();
    // The last word is the one being completed. Example: {"sessions","kill","--vm",""} resolves to
    // "sessions kill" with after {"--vm",""}.
    auto [entry, after] = findCommand(words);
    const ovra::fw::FlagSet* flags =
        entry && entry->Command ? entry->Command->FlagSet() : nullptr;
    if (!entry) {
      // No command matched, so all words, the current one included, form a path prefix:
      // {"sessions","k"} offers "sessions kill".
      std::string joined;
      for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += words[i];
      }
      emit(GetCommandCompletions(joined));
    } else if (flags) {
      bool awaitsValue = false;
      // The word before the current one is looked up by long name with all leading dashes
      // stripped, then as a two-character short form. If that flag takes a value, nothing is
      // printed, so flags are not offered where a value belongs.
      if (after.size() >= 2 && after[after.size() - 2].starts_with("-")) {
        const std::string& prev = after[after.size() - 2];
        const std::string_view stripped =
            std::string_view(prev).substr(std::min(prev.find_first_not_of('-'), prev.size()));
        const Flag* byName = flags->lookup(stripped);
        if (byName && !byName->Value->IsBool()) {
          awaitsValue = true;
        } else if (const char32_t letter = secondAndLastRune(prev)) {
          const Flag* byLetter = flags->lookupShort(letter);
          if (byLetter && !byLetter->Value->IsBool()) awaitsValue = true;
        }
      }
      // A matched command without a flag set prints nothing.
      if (!awaitsValue) emit(GetFlagCompletions(*flags, current));
    }
  }
  *out_ << text;
  out_->flush();
}

void Dispatcher::PrintZshCompletions(const std::vector<std::string>& words) const {
  std::string text;
  auto emit = [&](const std::vector<Completion>& candidates) {
    for (const auto& c : candidates) {
      text += c.Description.empty() ? c.Value + "\n" : c.Value + ":" + c.Description + "\n";
    }
  };
  // Every command path is printed each time, then all flags of the command the words resolve to;
  // no prefix filtering is done here.
  emit(GetCommandCompletions(""));
  if (!words.empty()) {
    auto [entry, after] = findCommand(words);
    if (entry && entry->Command) {
      if (const ovra::fw::FlagSet* flags = entry->Command->FlagSet()) {
        emit(GetFlagCompletions(*flags, ""));
      }
    }
  }
  *out_ << text;
  out_->flush();
}

// The script passes bash's words from the first argument through the cursor word to
// "--complete-bash", and compgen keeps those that start with the current word; _init_completion
// comes from the bash-completion package.
std::string Dispatcher::GenerateBashCompletion() const {
  const std::string& n = name_;
  std::string s;
  s += "# Bash completion for " + n + "\n";
  s += "_" + n + "_completion() {\n";
  s += "    local cur prev words cword\n";
  s += "    _init_completion || return\n\n";
  s += "    # Get completions from the program\n";
  s += "    local completions=$(" + n + " --complete-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\")\n";
  s += "    COMPREPLY=( $(compgen -W \"$completions\" -- \"$cur\") )\n";
  s += "}\n\n";
  s += "complete -F _" + n + "_completion " + n + "\n";
  return s;
}

// The command list is fixed when the script is generated, so commands registered later appear only
// after regenerating; each usage text is escaped for its single-quoted word.
std::string Dispatcher::GenerateZshCompletion() const {
  const std::string& n = name_;
  std::string s;
  s += "#compdef " + n + "\n\n";
  s += "_" + n + "() {\n";
  s += "    local -a commands\n";
  s += "    commands=(\n";
  for (const auto& [path, entry] : commands_) {
    if (entry.Usage.empty()) {
      s += "        '" + path + "'\n";
    } else {
      s += "        '" + path + "[" + escapeSingleQuoted(entry.Usage) + "]'\n";
    }
  }
  s += "    )\n\n";
  s += "    # If we have a command, complete its flags\n";
  s += "    if (( CURRENT > 2 )); then\n";
  s += "        # Get the command\n";
  s += "        local cmd=\"${words[2]}\"\n";
  // This comment line is part of the generated script's fixed text, byte for byte (scripts that
  // compare the output depend on it); flags are completed by the bash script only.
  s += "        # TODO: Add flag completion for specific commands\n";
  s += "    fi\n\n";
  s += "    _describe 'command' commands\n";
  s += "}\n\n";
  s += "_" + n + "\n";
  return s;
}

}  // namespace ovra::fw
