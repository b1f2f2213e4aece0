// The client's decoders of the service's control messages on every channel: the terminal
// channel's (exit, signal, session, open_url) as shell and exec read them, the sync channel's
// exit message and delete list, and the backup and restore answers.
#include "cli/backup.h"
#include "cli/exec.h"
#include "cli/shell.h"
#include "cli/sync.h"
#include "fuzz_util.h"

using namespace ovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::bytes(data, size);

  cli::Control c = cli::parseControl(in);
  if (c.type == "exit") {
    int status = cli::exitStatus(c.exitCodeSigned);
    FUZZ_CHECK(status >= 0 && status <= 255);
  }
  if (c.url) (void)cli::isWebURL(*c.url);
  (void)cli::quotedBody(in);

  (void)cli::isExitMessage(in);
  (void)cli::isDeleteList(in);

  if (auto err = cli::backupErrorText(in)) FUZZ_CHECK(!err->empty());
  (void)cli::restoreFailure(in);
  return 0;
}
