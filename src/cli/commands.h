// The command table: every command of the program, registered in a fixed order.
#pragma once

#include <string>

#include "framework/dispatcher.h"

namespace ovra::cli {

void registerCommands(fw::Dispatcher& d);

// The text printed when the program is run without arguments.
std::string topLevelUsage();

}  // namespace ovra::cli
