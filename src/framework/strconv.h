// Text-to-number conversions for flag and positional values. Their error texts follow the Go
// toolchain's strconv package (`strconv.ParseInt: parsing "x": invalid syntax`), since that is the
// wording users of the service's tools already see and scripts may match on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra::fw {

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; anything else is an error.
Error parseBool(std::string_view s, bool& out);

// Signed decimal with an optional sign, within `bits` bits. On a range error `out` holds the
// nearest limit (callers that want a best effort use it); on a syntax error it holds 0.
Error parseInt(std::string_view s, int bits, int64_t& out);

// Unsigned decimal without a sign, within `bits` bits; range errors leave the maximum in `out`.
Error parseUint(std::string_view s, int bits, uint64_t& out);

// Decimal or hexadecimal floating point, "inf", "infinity", "nan" (any case). bits is 32 or 64;
// a value beyond the type's range is a range error with ±infinity in `out`.
Error parseFloat(std::string_view s, int bits, double& out);

// Reads a double-quoted Go string literal (escapes \a \b \f \n \r \t \v \\ \" \xHH \ooo \uHHHH
// \UHHHHHHHH). False when the literal is malformed.
bool unquoteString(std::string_view quoted, std::string& out);

}  // namespace ovra::fw
