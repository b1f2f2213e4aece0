// `sync`: a directory tree copied between the workstation and an ovra over the sync channel, only
// what differs travelling: missing and small changed files whole in one tar stream, large changed
// files as deltas, and with --delete the surplus paths of the destination removed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/options.h"

namespace ovra::client {
class Channel;
}

namespace ovra::cli {

// The handler of `sync`: the "vm:" prefix of one argument names the ovra side and so the
// direction.
Error syncVM(SyncConfig* cfg);

// The error text when an argument is missing.
extern const std::string_view kSyncUsage;

// The last element of a local path: the remote path of an upload given as "vm:". On Windows a
// backslash separates elements too and a drive ("C:") is not one ("C:\\site\\" gives "site").
std::string localBaseName(std::string_view localPath);

// The first message on the sync channel: keys in a fixed order, "sync_owner" left out when empty
// and "sync_delete" when false.
std::string syncInitMessage(std::string_view path, std::string_view direction,
                            std::string_view owner, bool del);

// Reads until the service confirms the end of the exchange: an exit message, or a normal
// closure (1000) by the service. Any other end of the channel is an error ("wait for exit: ..."),
// since the service may not have applied what it was sent.
Error waitForExit(client::Channel& ch);

// Whether a text message is the service's exit message: a JSON object whose "type" is "exit" and
// whose "code", when present and not null, is a whole number from 0 to 4294967295.
bool isExitMessage(std::string_view text);

// Whether a binary message of a download is the delete list: a frame whose length prefix is not
// 0, that fills the message exactly, around a JSON array of strings.
bool isDeleteList(std::string_view msg);

}  // namespace ovra::cli
