// Small fixtures shared by the engine's tests: scratch folders, file helpers, reference data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace ovra::sync::testing {

// A fresh folder under the system's temporary folder, removed with everything below it.
using ovra::testing::TempDir;

void writeFile(const std::string& path, std::string_view data, unsigned perm = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // without following a final link
unsigned permOf(const std::string& path);
void makeDirs(const std::string& path, unsigned perm = 0755);
void symlinkTo(const std::string& target, const std::string& linkPath);

// n bytes from the LCG x = x * 1103515245 + 12345 mod 2^31 (x0 = 1), byte = (x >> 16) & 0xFF.
std::string lcgData(size_t n);
// Writes lcgData(n) to `path` (with `perm`) and returns it.
std::string writeLcgFile(const std::string& path, size_t n, unsigned perm = 0644);
// Runs a shell command and returns its standard output; the exit status goes to *status.
std::string runCommand(const std::string& cmd, int* status = nullptr);
// Quotes a string for a POSIX shell.
std::string shellQuote(std::string_view s);
// BLAKE2b-256 of data as the standard tool computes it (b2sum -l 256), for cross-checking.
std::string b2sumOf(std::string_view data);

// A ustar entry written by hand, independent of the library under test, for archives that a
// well-behaved writer would never produce. `sizeField` replaces the size's octal digits.
std::string tarEntry(const std::string& name, char type, std::string_view data, unsigned mode = 0644,
                     const std::string& link = "", const std::string& sizeField = "");
// The two empty blocks that end an archive.
std::string tarEnd();

}  // namespace ovra::sync::testing
