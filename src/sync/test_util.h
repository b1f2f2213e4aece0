// Small fixtures shared by the engine's tests: scratch folders, file helpers, reference data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovra::sync::testing {

// A fresh folder under the system's temporary folder, removed with everything below it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view data, unsigned perm = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // without following a final link
unsigned permOf(const std::string& path);
void makeDirs(const std::string& path, unsigned perm = 0755);
void symlinkTo(const std::string& target, const std::string& linkPath);

// n bytes from the LCG x = x * 1103515245 + 12345 mod 2^31 (x0 = 1), byte = (x >> 16) & 0xFF.
std::string lcgData(size_t n);
// Runs a shell command and returns its standard output; the exit status goes to *status.
std::string runCommand(const std::string& cmd, int* status = nullptr);
// Quotes a string for a POSIX shell.
std::string shellQuote(std::string_view s);
// BLAKE2b-256 of data as the standard tool computes it (b2sum -l 256), for cross-checking.
std::string b2sumOf(std::string_view data);

}  // namespace ovra::sync::testing
