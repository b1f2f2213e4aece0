// Small text helpers whose exact behaviour other tools' output depends on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovra {

// Whether a code point is white space in the Unicode sense (ASCII blanks, U+0085, U+00A0, the
// Z-category spaces, line and paragraph separators).
bool isUnicodeSpace(char32_t r);
// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> fields(std::string_view s);

// A JSON string literal the way Go's encoder writes it: <, > and & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD. Request bodies and the configuration
// file must be byte for byte what the service and earlier versions of this program write.
std::string jsonString(std::string_view s);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);

}  // namespace ovra
