// `backup` and `restore`: an ovra's snapshot history streamed from the service into a file (or
// standard output) and back, over the shell channel. The bytes pass through unchanged and one
// piece at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/options.h"

namespace ovra::cli {

Error backupVM(BackupConfig* cfg);
Error restoreVM(RestoreConfig* cfg);

// The first messages of the two exchanges.
std::string backupInitMessage(const std::string& snapshot);
std::string restoreInitMessage();

// A text message during a backup: the service's failure text when it is a JSON object with a
// non-empty string "error"; nothing for any other text, which is ignored.
std::optional<std::string> backupErrorText(std::string_view text);
// A restore's text answer: the failure text ("error", empty when absent) when "success" is missing
// or false; nothing when the restore succeeded or the answer does not decode.
std::optional<std::string> restoreFailure(std::string_view text);

// How long restore waits for the service's answer once all data is sent. Tests shorten it.
extern std::chrono::milliseconds restoreAnswerLimit;

}  // namespace ovra::cli
