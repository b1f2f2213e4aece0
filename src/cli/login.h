// `login`: the browser login that stores the service's token.
#pragma once

#include "base/error.h"
#include "cli/options.h"

namespace ovra::cli {

Error login(LoginConfig* cfg);

}  // namespace ovra::cli
