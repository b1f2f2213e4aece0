// Help pages, built only from the registry and the flag sets so that they cannot drift from what
// the parser accepts.
#include <algorithm>
#include <ostream>

#include "framework/dispatcher.h"

namespace ovra::fw {

// Lists each command path in the order commands_ iterates. Each path is padded to the longest path
// plus two, so the usage texts line up in one column. For example, with "run" and "build" the
// width is 5 + 2 = 7, so "run" gets four pad spaces and then the two-space gap. A command with no
// usage text is printed bare, with no padding. The page is built whole before it is written and
// flushed.
Error Dispatcher::showHelp() const {
  std::string page = "Usage: " + name_ + " <command> [arguments]\n\n";
  page += "Available commands:\n";
  size_t width = 0;
  for (const auto& [path, entry] : commands_) width = std::max(width, runeCount(path));
  width += 2;
  for (const auto& [path, entry] : commands_) {
    if (entry.Usage.empty()) {
      page += "  " + path + "\n";
    } else {
      page += "  " + padRight(path, width) + "  " + entry.Usage + "\n";
    }
  }
  page += "\nUse '<command> --help' for more information about a command.\n";
  *out_ << page;
  out_->flush();
  return {};
}

// Builds one command's page in this order: the usage line with the flag set's positional tail, the
// command's usage text, the argument and option sections, and then the sub-commands. Without a
// flag set, only the usage line, the text and the sub-commands appear.
Error Dispatcher::showCommandHelp(const CommandEntry& entry) const {
  const ovra::fw::FlagSet* flags = entry.Command ? entry.Command->FlagSet() : nullptr;
  std::string page = "Usage: " + name_ + " " + entry.Path + " [options]";
  if (flags) page += flags->usageTail();
  page += "\n";
  if (!entry.Usage.empty()) page += "\n" + entry.Usage + "\n";
  if (flags) {
    page += flags->argumentsSection();
    page += flags->optionsSection();
  }
  const auto subs = getSubCommands(entry.Path);
  if (!subs.empty()) {
    page += "\nSub-commands:\n";
    // Drops the parent path and the one separator character after it from each sub-command path.
    // For a parent "db", the path "db migrate" is listed as "migrate".
    const size_t skip = entry.Path.size() + 1;
    size_t width = 0;
    for (const CommandEntry* sub : subs) {
      width = std::max(width, runeCount(std::string_view(sub->Path).substr(skip)));
    }
    width += 2;
    for (const CommandEntry* sub : subs) {
      const std::string_view name = std::string_view(sub->Path).substr(skip);
      if (sub->Usage.empty()) {
        page += "  " + std::string(name) + "\n";
      } else {
        page += "  " + padRight(name, width) + "  " + sub->Usage + "\n";
      }
    }
  }
  *out_ << page;
  out_->flush();
  return {};
}

}  // namespace ovra::fw
