// The operating system as the rest of the program sees it: descriptors that close themselves,
// whole-file reads and writes, folders made as needed, the environment. Errors are built by
// osError (base/error.h), so a missing file is always recognisable as ErrNotExist.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, ignoring what close says (nothing was written, or the write was checked).
  void reset();
  // Closes now and gives the errno of close, or 0.
  int close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR (on Windows: the path as UTF-8, the file binary and
// not inherited); errors read "open <path>: <reason>".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);
// read(2) retried on EINTR; 0 means end of file. Errors read "read <path>: <reason>".
Result<size_t> readSome(int fd, void* buf, size_t len, std::string_view path);
// Writes all of data, retrying short writes and waiting out EAGAIN; errors read
// "write <path>: <reason>" ("write: <reason>" with an empty path).
Error writeAll(int fd, std::string_view data, std::string_view path);
// Reads a whole file; errors read "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);
// Creates `path` and any missing parents with `perm` (following links: the path is the user's
// own). A path that exists as anything but a folder is an error; errors read "mkdir <path>: ...".
Error mkdirAll(const std::string& path, mode_t perm);

// Removes a file; one that is already gone is no error.
Error removeFile(const std::string& path);

// The separator of local paths: '\\' on Windows, '/' elsewhere.
extern const char kPathSeparator;
// a + separator + b, the separator not doubled.
std::string joinPath(std::string a, std::string_view b);
// Windows' per-user roaming application-data folder; empty elsewhere, where the callers' own
// rules (XDG_CONFIG_HOME, HOME) name the folder.
std::string appDataDir();

// The value of an environment variable, empty when it is not set.
std::string env(const char* name);
// The user's home directory ($HOME; on Windows %USERPROFILE%), or an error when it is not set.
Result<std::string> homeDir();

}  // namespace ovra
