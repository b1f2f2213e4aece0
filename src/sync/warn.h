// Warnings the engine gives while it works; one line each on standard error.
#pragma once

#include <string_view>

namespace ovra::sync {

// "Warning: skipping symbolic link <rel>": the link leads to something that is not a regular
// file, so it cannot travel as one.
void warnSkippedLink(std::string_view rel);

}  // namespace ovra::sync
