// The engine's safe file operations that need nothing of the platform but the primitives of
// safe_fs.h (safe_fs.cpp on POSIX, safe_fs_windows.cpp on Windows): the walk beneath a base
// folder, recursive removal and temporary files.
#include <cerrno>
#include <cstdint>
#include <random>

#include "sync/paths.h"
#include "sync/safe_fs.h"

namespace ovra::sync {

const Error ErrSymlinkInPath = Error::New("symbolic link in path");
const Error ErrEOF = Error::New("EOF");

// A positioned read that leaves the descriptor's offset alone, so threads may share it.
Error preadFull(int fd, void* buf, size_t len, uint64_t offset, std::string_view path) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return ErrEOF;
    const int64_t n = preadSome(fd, p, len, offset);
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

Result<Fd> openBase(const std::string& base, bool create, uint32_t perm) {
  const std::string& b = base.empty() ? std::string(".") : base;
  auto dir = openDirPath(b);
  if (!dir && create && isError(dir.error(), ErrNotExist)) {
    if (Error e = mkdirAll(b, perm)) return fail(e);
    dir = openDirPath(b);
  }
  return dir;
}

// One step down from dirFd into the folder `name`, never through a link.
Result<Fd> stepInto(int dirFd, const std::string& name, const std::string& display, bool create,
                    uint32_t perm) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = openAt(dirFd, name, openflag::Read | openflag::Directory | openflag::NoFollow);
    if (fd >= 0) return Fd(fd);
    const int err = errno;
    if (err == ENOENT && create && attempt == 0) {
      if (int e = mkdirAt(dirFd, name, perm); e != 0 && e != EEXIST) {
        return fail(osError("mkdir", display, e));
      }
      continue;
    }
    if (err == ELOOP || err == ENOTDIR) {
      FileInfo st;
      if (statAt(dirFd, name, false, st) == 0 && st.isSymlink()) {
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
                                        bool create, uint32_t perm) {
  auto dir = openBase(base, create, perm);
  if (!dir) return fail(dir.error());
  return openParentBeneathAt(std::move(*dir), base.empty() ? std::string(".") : base, rel, create,
                             perm);
}

Result<BeneathParent> openParentBeneathAt(Fd base, const std::string& display_, std::string_view rel,
                                          bool create, uint32_t perm) {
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

Error removeAllAt(int dirFd, const std::string& name, const std::string& display) {
  const int err = unlinkAt(dirFd, name);
  if (err == 0 || err == ENOENT) return {};
  // Linux answers EISDIR for a folder, other systems EPERM; only a real folder is descended
  // into (a link, a junction included on Windows, is removed by unlinkAt itself).
  if (err != EISDIR && err != EPERM) return osError("unlinkat", display, err);
  FileInfo st;
  if (int e = statAt(dirFd, name, false, st)) {
    if (e == ENOENT) return {};
    return osError("lstat", display, e);
  }
  if (!st.isDir()) return osError("unlinkat", display, err);

  // Depth first without recursion, so a tree of any depth cannot exhaust the stack; each level
  // keeps its folder open for removal of its entries relative to it.
  struct Level {
    Fd dir;
    std::string display;
    std::string nameInParent;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto descend = [&](int parentFd, const std::string& child, const std::string& shown) -> Error {
    int fd = openAt(parentFd, child, openflag::Read | openflag::Directory | openflag::NoFollow);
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
      const int e = unlinkAt(fd, child);
      if (e == 0 || e == ENOENT) continue;
      if (e != EISDIR && e != EPERM) return osError("unlinkat", shown, e);
      if (Error err2 = descend(fd, child, shown)) return err2;  // `top` is stale from here
      continue;
    }
    const std::string nameInParent = top.nameInParent;
    const std::string shown = top.display;
    stack.pop_back();
    const int parentFd = stack.empty() ? dirFd : stack.back().dir.get();
    if (int e = rmdirAt(parentFd, nameInParent); e != 0 && e != ENOENT) {
      return osError("unlinkat", shown, e);
    }
  }
  return {};
}

TempFile::~TempFile() {
  fd_.close();
  if (!name_.empty()) (void)unlinkAt(dirFd_, name_);
}

Error TempFile::create() {
  std::random_device rd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}{}", prefix_, static_cast<uint32_t>(rd()));
    int fd = openAt(dirFd_, name,
                    openflag::ReadWrite | openflag::Create | openflag::Excl | openflag::NoFollow, mode_);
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
