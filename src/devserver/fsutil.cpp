#include "devserver/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace ovra::devserver {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool validName(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (id[0] == '.' || id[0] == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<std::string>> splitInnerPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(Error::New("path contains a NUL byte"));
  if (path.size() > 4096) return fail(Error::New("path too long"));
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") return fail(Error::New("path leaves the ovra's folder"));
    if (!part.empty() && part != ".") {
      if (part.size() > 255) return fail(Error::New("path component too long"));
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return fail(Error::New("path names no file"));
  return parts;
}

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> writeFileBeneath(int rootfd, const std::vector<std::string>& components,
                              std::string_view data, mode_t mode) {
  if (components.empty()) return fail(Error::New("path names no file"));
  Fd dir(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(osError("dup", "root", errno));
  std::string shown;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& c = components[i];
    shown += c + "/";
    if (::mkdirat(dir.get(), c.c_str(), 0755) < 0 && errno != EEXIST) {
      return fail(osError("mkdir", shown, errno));
    }
    Fd next(::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(osError("open", shown, errno));
    dir = std::move(next);
  }
  const std::string& name = components.back();
  shown += name;
  // Refuse to replace a folder or anything that is not a plain file or absent.
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return fail(osError("open", shown, EISDIR));
  }
  std::string tmp = "." + name.substr(0, 200) + ".tmp-" + randomSuffix();
  Fd f(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return fail(osError("open", shown, errno));
  auto cleanup = [&] { ::unlinkat(dir.get(), tmp.c_str(), 0); };
  if (auto r = writeAll(f.get(), data, shown); !r) {
    cleanup();
    return r;
  }
  if (::fchmod(f.get(), mode & 07777) < 0) {
    int e = errno;
    cleanup();
    return fail(osError("chmod", shown, e));
  }
  f.reset();
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) < 0) {
    int e = errno;
    cleanup();
    return fail(osError("rename", shown, e));
  }
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-" + randomSuffix();
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return fail(osError("open", tmp, errno));
  auto r = writeAll(f.get(), data, tmp);
  if (r && ::fsync(f.get()) < 0) r = fail(osError("fsync", tmp, errno));
  f.reset();
  if (r && ::rename(tmp.c_str(), path.c_str()) < 0) r = fail(osError("rename", path, errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Result<std::string> readFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> appendFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return fail(osError("open", path, errno));
  return writeAll(f.get(), data, path);
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    std::string sub = path.substr(0, pos);
    if (!sub.empty() && ::mkdir(sub.c_str(), mode) < 0 && errno != EEXIST) {
      return fail(osError("mkdir", sub, errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return fail(osError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(osError("mkdir", path, ENOTDIR));
  return {};
}

namespace {

// The names in folder `fd` (not consumed), read in full before the caller changes the folder.
Result<std::vector<std::string>> listDir(int fd, const std::string& shown) {
  int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return fail(osError("dup", shown, errno));
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return fail(osError("opendir", shown, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace

void initSessionSpawnAttr(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
}

namespace {

// Empties the folder `fd` (owned by the caller), descending without following links.
Result<void> emptyDir(int fd, const std::string& shown) {
  auto names = listDir(fd, shown);
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return fail(osError("unlink", shown + "/" + n, errno));
    Fd sub(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(osError("open", shown + "/" + n, errno));
    // Folders without write or search permission (chmod 0 inside an ovra) still go.
    ::fchmod(sub.get(), 0700);
    if (auto r = emptyDir(sub.get(), shown + "/" + n); !r) return r;
    sub.reset();
    if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
      return fail(osError("rmdir", shown + "/" + n, errno));
    }
  }
  return {};
}

}  // namespace

Result<void> removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return {};
    return fail(osError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) return fail(osError("unlink", path, errno));
    return {};
  }
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return fail(osError("open", path, errno));
  ::fchmod(d.get(), 0700);
  if (auto r = emptyDir(d.get(), path); !r) return r;
  d.reset();
  if (::rmdir(path.c_str()) < 0 && errno != ENOENT) return fail(osError("rmdir", path, errno));
  return {};
}

namespace {

int64_t sizeAt(int fd) {
  int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return 0;
  DIR* d = ::fdopendir(dupfd);
  if (!d) {
    ::close(dupfd);
    return 0;
  }
  int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) total += sizeAt(sub.get());
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

int64_t treeSize(const std::string& path) {
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return 0;
  return sizeAt(d.get());
}

namespace {

Result<void> copyAt(int from, int to, const std::string& shown) {
  auto names = listDir(from, shown);
  if (!names) return fail(names.error());
  for (const std::string& n : *names) {
    std::string sub = shown + "/" + n;
    struct stat st;
    if (::fstatat(from, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return fail(osError("stat", sub, errno));
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, n.c_str(), (st.st_mode & 0777) | 0700) < 0 && errno != EEXIST) {
        return fail(osError("mkdir", sub, errno));
      }
      Fd a(::openat(from, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd b(::openat(to, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!a || !b) return fail(osError("open", sub, errno));
      if (auto r = copyAt(a.get(), b.get(), sub); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      ssize_t len = ::readlinkat(from, n.c_str(), target.data(), target.size());
      if (len < 0) return fail(osError("readlink", sub, errno));
      target.resize(static_cast<size_t>(len));
      if (::symlinkat(target.c_str(), to, n.c_str()) < 0) return fail(osError("symlink", sub, errno));
    } else if (S_ISREG(st.st_mode)) {
      Fd a(::openat(from, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!a) return fail(osError("open", sub, errno));
      Fd b(::openat(to, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
      if (!b) return fail(osError("create", sub, errno));
      char buf[65536];
      for (;;) {
        ssize_t got = ::read(a.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(osError("read", sub, errno));
        if (got == 0) break;
        if (auto r = writeAll(b.get(), std::string_view(buf, static_cast<size_t>(got)), sub); !r) return r;
      }
    }
    // Devices, sockets and fifos are not part of an image.
  }
  return {};
}

}  // namespace

Result<void> copyTree(const std::string& from, const std::string& to) {
  Fd a(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!a) return fail(osError("open", from, errno));
  if (::mkdir(to.c_str(), 0755) < 0 && errno != EEXIST) return fail(osError("mkdir", to, errno));
  Fd b(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!b) return fail(osError("open", to, errno));
  return copyAt(a.get(), b.get(), from);
}

}  // namespace ovra::devserver
