// Duration text in the form the service and its tools exchange: a signed sequence of decimal numbers,
// each with an optional fraction and a unit ("300ms", "-1.5h", "2h45m"), written back largest unit
// first ("1h30m0s", "2.5s", "1.5ms", "0s"). Both directions round-trip with the Go toolchain's
// time.Duration text, which is what users already type and read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra {

// Parses duration text. Accepted units: ns, us (or µs / μs), ms, s, m, h; "0" alone is zero.
// Errors read like Go's: time: invalid duration "x", time: missing unit in duration "1",
// time: unknown unit "d" in duration "1d". A value beyond the 64-bit nanosecond range is invalid.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Formats a duration: "0s" for zero, ms/µs/ns below one second, h/m/s with a trimmed fraction above.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace ovra
