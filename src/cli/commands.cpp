/*
 * Connects the command table to the dispatcher and builds the top-level usage from the same table.
 * registerCommands gives each path its handler and usage string. topLevelUsage keeps only entries
 * with UsageLine text and prints them under fixed group headings.
 */
#include "cli/commands.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "client/config.h"
#include "framework/infer.h"

namespace ovra::cli {

void registerCommands(fw::Dispatcher& d) {
  forEachCommand([&d](std::string_view path, std::string_view usage, auto handler, const UsageLine&) {
    d.Dispatch(std::string(path), fw::Infer(handler, fw::WithUsage(std::string(usage))));
  });
}

std::string topLevelUsage() {
  std::vector<UsageLine> lines;
  forEachCommand([&lines](std::string_view, std::string_view, auto, const UsageLine& line) {
    if (!line.text.empty()) lines.push_back(line);
  });
  // Sorting by (group, rank) instead of table order puts sessions (rank 13) between shell (12) and
  // exec (14), though it is visited later. Entries with empty text, such as ls, rm, password and
  // sessions kill, were dropped above.
  std::ranges::sort(lines, {}, [](const UsageLine& l) { return std::pair(l.group, l.rank); });
  std::string out = "Usage: ovra <command> [options]\n";
  static constexpr std::pair<UsageGroup, std::string_view> kHeadings[] = {
      {UsageGroup::Ovra, "Ovra Commands:"},
      {UsageGroup::Image, "Image Commands:"},
      {UsageGroup::Other, "Other Commands:"},
  };
  for (const auto& [group, heading] : kHeadings) {
    out += fmt::format("\n{}\n", heading);
    for (const UsageLine& l : lines) {
      if (l.group == group) out += fmt::format("  {}\n", l.text);
    }
  }
  out += fmt::format(
      "\n"
      "Most commands accept --vm to specify an ovra. If omitted, uses the last created ovra.\n"
      "\n"
      "Environment:\n"
      "  OVRA_API_URL  API server URL (default: {})\n",
      client::kDefaultAPIURL);
  return out;
}

}  // namespace ovra::cli
