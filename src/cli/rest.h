// The commands that need only REST requests.
#pragma once

#include "base/error.h"
#include "cli/options.h"

namespace ovra::cli {

// Each command returns an empty Error on success. Lookup, request, status and decode failures are
// returned to the caller, not printed, except createVM's warning when saving the default ovra
// fails.
Error listVMs(ListConfig* cfg);
Error getVM(VMIDConfig* cfg);
Error getReports(VMIDConfig* cfg);
Error getStatus(VMIDConfig* cfg);
Error deleteVM(VMIDConfig* cfg);
Error pauseVM(VMIDConfig* cfg);
Error resumeVM(VMIDConfig* cfg);
Error suspendVM(VMIDConfig* cfg);
Error rebootVM(VMIDConfig* cfg);
Error createVM(CreateConfig* cfg);
Error showConsole(VMIDConfig* cfg);
Error listImages(ListImagesConfig* cfg);
Error showPassword(PasswordConfig* cfg);
Error listSessions(SessionsConfig* cfg);
Error killSession(SessionsKillConfig* cfg);

}  // namespace ovra::cli
