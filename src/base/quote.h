// Go-compatible quoting (the "%q" verb): double quotes, backslash escapes, \x for invalid UTF-8
// bytes and control characters, \u / \U for other non-printable code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovra {

std::string quote(std::string_view s);

// Text that came from elsewhere (the service, a peer), made safe to print on a terminal: C0
// controls, DEL and C1 controls (U+0080..U+009F) become the escapes quote() writes for them
// (\n, \x1b, \u009b...), and so do bytes that are not UTF-8; everything else, quotes and
// backslashes included, is kept byte for byte. A terminal then shows what was sent instead of
// obeying it (window titles, clipboard writes, answers typed back as input). With
// `keepLineFeeds`, a line feed stays one: for texts made of lines (error texts, indented JSON).
std::string escapeControls(std::string_view s, bool keepLineFeeds = false);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `width`; an invalid or
// truncated sequence yields 0xFFFD with width 1 (the same rule Go uses).
char32_t decodeRune(std::string_view s, size_t i, size_t& width);
void appendUtf8(std::string& out, char32_t r);
// Whether a code point counts as printable for quoting (letters, marks, numbers, punctuation,
// symbols and the ASCII space; other spaces, controls, format and private-use code points are not).
bool isPrintRune(char32_t r);

}  // namespace ovra
