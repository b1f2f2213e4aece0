/*
 * File and process helpers for the sync tests. They create, read and inspect files with exact
 * permission bits, produce repeatable pseudo-random bytes, run shell commands for reference
 * results, and build tar archives byte by byte. b2sumOf ties several of them together: it writes
 * the data into a TempDir with writeFile, quotes the path with shellQuote and hands the command to
 * runCommand. tarEntry output is meant to be concatenated and closed with tarEnd.
 */
#include "sync/test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ovra::sync::testing {

void writeFile(const std::string& path, std::string_view data, unsigned perm) {
  // Opening with trunc replaces any earlier content. The chmod after close then sets the exact
  // bits, which neither the stream's create mode, filtered by the umask, nor a reused file's old
  // mode would give.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  ::chmod(path.c_str(), perm);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned permOf(const std::string& path) {
  struct stat st;
  // All ones marks a missing path. Masking with 07777 keeps real results at or below 07777, so
  // they never collide with it.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

void makeDirs(const std::string& path, unsigned perm) {
  // Only the last folder gets perm; any parents created on the way keep the default mode.
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), perm);
}

void symlinkTo(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
    throw std::runtime_error("symlink failed: " + linkPath);
  }
}

std::string lcgData(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    // x stays below 2^31, so the product fits in 64 bits. From x0 = 1: x1 = 1103527590, x1 >> 16 =
    // 16838, and the low byte is 198.
    x = (x * 1103515245 + 12345) % (1ULL << 31);
    out[i] = static_cast<char>((x >> 16) & 0xFF);
  }
  return out;
}

std::string writeLcgFile(const std::string& path, size_t n, unsigned perm) {
  std::string data = lcgData(n);
  writeFile(path, data, perm);
  return data;
}

std::string runCommand(const std::string& cmd, int* status) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // A child ended by a signal reports -1 instead of an exit code.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote, then reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string b2sumOf(std::string_view data) {
  TempDir d;
  writeFile(d / "in", data);
  std::string out = runCommand("b2sum -l 256 " + shellQuote(d / "in"));
  // b2sum prints the hex digest, a space, then the file name; only the digest is kept.
  return out.substr(0, out.find(' '));
}

std::string tarEntry(const std::string& name, char type, std::string_view data, unsigned mode,
                     const std::string& link, const std::string& sizeField) {
  std::string h(512, '\0');
  // A name of 100 bytes or more fills the field with no terminating NUL; longer names are cut.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  if (sizeField.empty()) {
    std::snprintf(h.data() + 124, 12, "%011zo", data.size());
  } else {
    std::memcpy(h.data() + 124, sizeField.data(), std::min<size_t>(sizeField.size(), 12));
  }
  std::snprintf(h.data() + 136, 12, "%011o", 1700000000);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // Per ustar, the checksum field counts as eight spaces while summing. The result is then written
  // as six octal digits, a NUL from snprintf and a space.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  std::string out = h;
  out.append(data);
  // Pads the data to whole 512-byte blocks: 700 bytes gets 324 zeros, and 512 bytes gets none.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string tarEnd() { return std::string(1024, '\0'); }

}  // namespace ovra::sync::testing
