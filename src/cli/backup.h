// `backup` and `restore`: an ovra's snapshot history streamed from the service into a file (or
// standard output) and back, over the shell channel. The bytes pass through unchanged and one
// piece at a time.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "cli/options.h"

namespace ovra::cli {

Error backupVM(BackupConfig* cfg);
Error restoreVM(RestoreConfig* cfg);

// The first messages of the two exchanges.
std::string backupInitMessage(const std::string& snapshot);
std::string restoreInitMessage();

// How long restore waits for the service's answer once all data is sent. Tests shorten it.
extern std::chrono::milliseconds restoreAnswerLimit;

}  // namespace ovra::cli
