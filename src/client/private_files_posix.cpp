#include "client/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace ovra::client {

namespace {

Error unsafe(const std::string& path, std::string_view why) {
  return Error::New(fmt::format("refusing {}: {}", path, why));
}

// Owner and mode of something the token's safety depends on.
Error checkStat(const std::string& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me) return unsafe(path, fmt::format("owned by uid {}, not by uid {}", st.st_uid, me));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return unsafe(path, fmt::format("writable by group or others (mode {:04o})", st.st_mode & 07777));
  }
  return {};
}

}  // namespace

Error checkPrivateDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing there yet: created 0700 when needed
  return checkStat(path, st);
}

Result<std::optional<std::string>> readPrivateFile(const std::string& path, bool followLinks) {
  // Non-blocking open: a FIFO put in the file's place must not hang the program.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && !followLinks) return fail(unsafe(path, "it is a symbolic link"));
    return std::optional<std::string>();
  }
  struct stat st;
  Error bad;
  if (::fstat(fd, &st) != 0) bad = osError("stat", path, errno);
  else if (!S_ISREG(st.st_mode)) bad = unsafe(path, "not a regular file");
  else bad = checkStat(path, st);
  if (bad) {
    ::close(fd);
    return fail(bad);
  }
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Error replacePrivateFile(const std::string& path, std::string_view content) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.tmp{:08x}", path, rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return osError("open", tmp, errno);
  }
  if (fd < 0) return osError("open", tmp, EEXIST);
  auto failWith = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(osError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  // An umask cannot widen 0600, but the mode is what the check on the next start relies on.
  if (::fchmod(fd, 0600) != 0) return failWith(osError("chmod", tmp, errno));
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return osError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return osError("rename", path, e);
  }
  return {};
}

}  // namespace ovra::client
