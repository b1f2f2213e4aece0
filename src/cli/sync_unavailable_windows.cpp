// `sync` in the Windows build: the engine's descriptor-relative file operations and the tar
// reader have no Windows form yet, so the command says so instead of touching any file.
#include "cli/sync.h"

namespace ovra::cli {

Error syncVM(SyncConfig*) { return Error::New("sync is not available in the Windows build of ovra yet"); }

}  // namespace ovra::cli
