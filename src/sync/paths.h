// Lexical path handling for relative paths that arrive from the other side of the sync channel.
// Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovra::sync {

// Lexical clean: drops empty and "." elements, resolves ".." against what precedes it (and at
// the root, drops it), collapses separators, removes a trailing one. "" becomes ".".
std::string cleanPath(std::string_view p);
// Joins two elements with "/" and cleans the result; an empty element is ignored.
std::string joinPath(std::string_view a, std::string_view b);
// The path that leads from `base` to `target`, computed lexically; an error when there is none
// (one is absolute and the other not, or base climbs above where target starts).
Result<std::string> relPath(std::string_view base, std::string_view target);
// The last element of a path ("." for an empty path, "/" for the root).
std::string baseName(std::string_view p);
// Everything before the last element, cleaned.
std::string dirName(std::string_view p);

// A path received from the peer, placed below a base folder.
struct Contained {
  std::string target;  // base joined with the path, cleaned; used in messages and for plain I/O
  std::string rel;     // target relative to base: "." or elements that never climb
};

// The containment rule: an absolute path is placed below base like a relative one, and a path
// whose cleaned form climbs out of base is refused (the error text is left to the caller, which
// knows what the path was for). On Windows a path that windowsNameRefused is refused too.
bool containPath(std::string_view base, std::string_view p, Contained& out);

// Whether Windows would read the path (as the peer sent it, elements separated by "/") as
// something else than those names below a folder: a backslash inside a name, a colon (a drive, a
// stream), a leading "//" (a UNC or device prefix), a name that ends in a dot or a blank (Windows
// drops them), or a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, any
// case, also with an extension: "nul.txt"). "." and ".." are left to the containment rule. Pure
// text, so it is tested on every platform; containPath applies it where local names are Windows
// names.
bool windowsNameRefused(std::string_view p);

// Splits a cleaned relative path into its elements ("." gives none).
std::vector<std::string> splitElements(std::string_view rel);

}  // namespace ovra::sync
