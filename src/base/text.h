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
// ASCII letters in lower case, every other byte as it is (host names, schemes, header names).
std::string lowerASCII(std::string_view s);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> fields(std::string_view s);

// The one JSON string writer of the client, used for everything it writes as JSON: request
// bodies, the configuration file, channel messages, sync manifests and checksums, and --json
// output. It writes strings the way the service's own encoder does: <, > and & as \u003c \u003e
// \u0026 (safe inside HTML), U+2028/U+2029 escaped (safe inside JavaScript), backspace and form
// feed as \b and \f, other control characters as \u00XX, invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);

}  // namespace ovra
