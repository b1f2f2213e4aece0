// `exec`: one command in an ovra, with or without a pseudo-terminal, ending with its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/options.h"

namespace ovra::cli {

// Status of a command whose channel failed before its end was reported, and of a remote status
// that the process status cannot hold.
inline constexpr int kLostStatus = 255;

// Returns an error while starting (status 1). Once connected, success when the remote command's
// status is 0; any other status comes back as an exitWith error carrying it, returned after the
// terminal mode is restored.
Error execVM(ExecConfig* cfg);

// The process status for a remote exit code.
int exitStatus(std::int64_t code);

// The command words joined with single blanks, as the service receives them.
std::string joinCommand(const std::vector<std::string>& words);
// A pseudo-terminal is requested with -t, unless -T is given too.
bool allocatePTY(const ExecConfig& cfg);
std::string execInitMessage(const std::string& term, std::uint32_t cols, std::uint32_t rows,
                            const std::string& command, bool pty);

}  // namespace ovra::cli
