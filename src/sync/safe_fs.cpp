#include "sync/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "sync/paths.h"

namespace ovra::sync {

const Error ErrSymlinkInPath = Error::New("symbolic link in path");
const Error ErrEOF = Error::New("EOF");

Error preadFull(int fd, void* buf, size_t len, uint64_t offset, std::string_view path) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return ErrEOF;
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) return ErrEOF;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

namespace {

Result<Fd> openBase(const std::string& base, bool create, mode_t perm) {
  const std::string& b = base.empty() ? std::string(".") : base;
  int fd = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (Error e = mkdirAll(b, perm)) return fail(e);
    fd = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return fail(osError("open", b, errno));
  return Fd(fd);
}

// One step down from dirFd into the folder `name`, never through a link.
Result<Fd> stepInto(int dirFd, const std::string& name, const std::string& display, bool create,
                    mode_t perm) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    if (err == ENOENT && create && attempt == 0) {
      if (::mkdirat(dirFd, name.c_str(), perm) != 0 && errno != EEXIST) {
        return fail(osError("mkdir", display, errno));
      }
      continue;
    }
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st;
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(Error::Wrapping(fmt::format("{}: {}", ErrSymlinkInPath.message(), display),
                                    ErrSymlinkInPath));
      }
      if (create) return fail(osError("mkdir", display, ENOTDIR));
    }
    return fail(osError("open", display, err));
  }
  return fail(osError("open", display, ENOENT));
}

}  // namespace

Result<BeneathParent> openParentBeneath(const std::string& base, std::string_view rel,
                                        bool create, mode_t perm) {
  auto dir = openBase(base, create, perm);
  if (!dir) return fail(dir.error());
  return openParentBeneathAt(std::move(*dir), base.empty() ? std::string(".") : base, rel, create,
                             perm);
}

Result<BeneathParent> openParentBeneathAt(Fd base, const std::string& display_, std::string_view rel,
                                          bool create, mode_t perm) {
  std::vector<std::string> elems = splitElements(rel);
  BeneathParent out;
  out.dir = std::move(base);
  if (elems.empty()) return out;
  std::string display = display_;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    display = joinPath(display, elems[i]);
    auto next = stepInto(out.dir.get(), elems[i], display, create, perm);
    if (!next) return fail(next.error());
    out.dir = std::move(*next);
  }
  out.name = elems.back();
  return out;
}

// Names in a folder, read in full before anything is unlinked: unlinking while readdir walks
// the same stream may skip names.
Error listNames(int dirFd, const std::string& display, std::vector<std::string>& names) {
  int fd = ::dup(dirFd);
  if (fd < 0) return osError("open", display, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return osError("open", display, err);
  }
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return osError("readdirent", display, err);
  return {};
}

Error removeAllAt(int dirFd, const std::string& name, const std::string& display) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == ENOENT) return {};
  if (err != EISDIR && err != EPERM) return osError("unlinkat", display, err);
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return osError("lstat", display, errno);
  }
  if (!S_ISDIR(st.st_mode)) return osError("unlinkat", display, err);

  // Depth first without recursion, so a tree of any depth cannot exhaust the stack; each level
  // keeps its folder open for descriptor-relative removal of its entries.
  struct Level {
    Fd dir;
    std::string display;
    std::string nameInParent;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto descend = [&](int parentFd, const std::string& child, const std::string& shown) -> Error {
    int fd = ::openat(parentFd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return osError("open", shown, errno);
    }
    Level level{Fd(fd), shown, child, {}, 0};
    if (Error e = listNames(level.dir.get(), shown, level.names)) return e;
    stack.push_back(std::move(level));
    return {};
  };
  if (Error e = descend(dirFd, name, display)) return e;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string child = top.names[top.next++];
      const std::string shown = top.display + "/" + child;
      const int fd = top.dir.get();
      if (::unlinkat(fd, child.c_str(), 0) == 0) continue;
      const int e = errno;
      if (e == ENOENT) continue;
      if (e != EISDIR && e != EPERM) return osError("unlinkat", shown, e);
      if (Error err2 = descend(fd, child, shown)) return err2;  // `top` is stale from here
      continue;
    }
    const std::string nameInParent = top.nameInParent;
    const std::string shown = top.display;
    stack.pop_back();
    const int parentFd = stack.empty() ? dirFd : stack.back().dir.get();
    if (::unlinkat(parentFd, nameInParent.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return osError("unlinkat", shown, errno);
    }
  }
  return {};
}

TempFile::~TempFile() {
  fd_.close();
  if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
}

Error TempFile::create() {
  std::random_device rd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}{}", prefix_, static_cast<uint32_t>(rd()));
    int fd = ::openat(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode_);
    if (fd >= 0) {
      fd_ = Fd(fd);
      name_ = std::move(name);
      display_ = joinPath(dirDisplay_, name_);
      return {};
    }
    if (errno != EEXIST) return osError("open", joinPath(dirDisplay_, name), errno);
  }
  return osError("open", joinPath(dirDisplay_, prefix_ + "*"), EEXIST);
}

}  // namespace ovra::sync
