// `exec`: one command in an ovra, with or without a pseudo-terminal, ending with its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/options.h"

namespace ovra::cli {

// Returns an error only while starting. Once connected it returns success when the remote
// command's status is 0; any other status ends the process itself with that status (after the
// terminal mode is restored and standard output flushed).
Error execVM(ExecConfig* cfg);

// The command words joined with single blanks, as the service receives them.
std::string joinCommand(const std::vector<std::string>& words);
// A pseudo-terminal is requested with -t, unless -T is given too.
bool allocatePTY(const ExecConfig& cfg);
std::string execInitMessage(const std::string& term, std::uint32_t cols, std::uint32_t rows,
                            const std::string& command, bool pty);

}  // namespace ovra::cli
