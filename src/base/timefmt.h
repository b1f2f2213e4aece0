#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovra {

// Parses an RFC 3339 timestamp (fractional seconds allowed) and writes it as
// "YYYY-MM-DD HH:MM:SS" in the offset it was written in; nullopt when it does not parse.
std::optional<std::string> rfc3339ToLocalText(std::string_view s);

}  // namespace ovra
