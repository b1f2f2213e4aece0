/*
 * File-system helpers: name and path checks for client input, writes through a temporary name and
 * a rename, and recursive removal, sizing and copying. splitInnerPath produces the component list
 * that writeFileBeneath takes. The recursive helpers (emptyDir, sizeAt, copyAt) each take a folder
 * descriptor the caller keeps, and open children relative to it with O_NOFOLLOW, so a link met in
 * the tree is handled as an entry and never followed. initSessionSpawnAttr prepares spawn
 * attributes for processes started for a user.
 */
#include "devserver/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "sync/safe_fs.h"

namespace ovra::devserver {

bool validName(std::string_view id) {
  // Length must be 1 to 64, so both "" and a 65-character name fail.
  if (id.empty() || id.size() > 64) return false;
  if (id[0] == '.' || id[0] == '-') return false;
  // Explicit ASCII ranges do not depend on the locale as isalnum can; any byte above 0x7F, such as
  // the first byte of a UTF-8 "é", fails.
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
  // The <= makes the loop also read the part after the last slash: for "a/b" it reads "a", then
  // "b", then i becomes 4 and the loop ends. An empty path yields one empty part and is refused
  // below as naming no file.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // ".." is refused wherever it appears, even in "a/.." which would stay inside; nothing is
    // resolved.
    if (part == "..") return fail(Error::New("path leaves the ovra's folder"));
    if (!part.empty() && part != ".") {
      // 255 bytes is the common NAME_MAX of Linux file systems.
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
  // Each thread has its own generator, seeded once, so callers need no lock; {:016x} gives 16 hex
  // digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<void> writeFileBeneath(int rootfd, const std::vector<std::string>& components,
                              std::string_view data, mode_t mode) {
  if (components.empty()) return fail(Error::New("path names no file"));
  // openParentBeneathAt is handed an Fd by move, so a duplicate is passed and rootfd stays open
  // for the caller.
  Fd root(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  if (!root) return fail(osError("dup", "root", errno));
  std::string rel;
  // {"deep", "er", "file.sh"} becomes "deep/er/file.sh", which is also the path shown in errors.
  for (const std::string& c : components) rel += (rel.empty() ? "" : "/") + c;
  auto parent = sync::openParentBeneathAt(std::move(root), "", rel, true, 0755);
  if (!parent) return fail(parent.error());
  const int dir = parent->dir.get();
  const std::string& name = parent->name;
  // Refuse to replace a folder; a file, a link or nothing there is replaced by the new file.
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return fail(osError("open", rel, EISDIR));
  }
  // The temporary sits in the target's own folder, so renameat stays within one file system. It is
  // hidden by a leading dot and starts at 0600 until fchmod. The name is cut to 200 bytes to keep
  // the prefix under the 255-byte component limit.
  sync::TempFile tmp(dir, "", "." + name.substr(0, 200) + ".tmp-", 0600);
  if (Error e = tmp.create()) return fail(e);
  if (Error e = writeAll(tmp.fd(), data, rel)) return fail(e);
  // fchmod is not reduced by the umask, unlike a create mode, so 0750 lands as 0750; the 07777
  // mask keeps the special bits and drops file-type bits.
  if (::fchmod(tmp.fd(), mode & 07777) < 0) return fail(osError("chmod", rel, errno));
  if (int e = tmp.close()) return fail(osError("close", rel, e));
  // Renaming onto the name replaces a link or a hard-linked entry instead of writing into its
  // target.
  if (::renameat(dir, tmp.name().c_str(), dir, name.c_str()) < 0) {
    return fail(osError("rename", rel, errno));
  }
  // The temporary is marked committed only after the rename succeeds; every earlier return leaves
  // it uncommitted.
  tmp.committed();
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The random suffix lets concurrent writers pick different files, O_EXCL refuses an existing
  // name, and O_NOFOLLOW refuses a link placed there.
  std::string tmp = path + ".tmp-" + randomSuffix();
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return fail(osError("open", tmp, errno));
  // r holds the first failure; later steps run only while r is still success, and the temporary is
  // unlinked if any step failed.
  Result<void> r;
  if (Error e = writeAll(f.get(), data, tmp)) r = fail(e);
  if (r && ::fsync(f.get()) < 0) r = fail(osError("fsync", tmp, errno));
  f.reset();
  if (r && ::rename(tmp.c_str(), path.c_str()) < 0) r = fail(osError("rename", path, errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Result<void> appendFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_APPEND puts each write at the current end; mode is used only when the file is created and is
  // reduced by the umask.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return fail(osError("open", path, errno));
  if (Error e = writeAll(f.get(), data, path)) return fail(e);
  return {};
}

void initSessionSpawnAttr(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  // SETSID gives the child a new session. The empty mask clears the SIGINT, SIGTERM and SIGHUP
  // blocking that the devserver's threads carry. The full default set also resets the ignored
  // SIGPIPE.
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
  std::vector<std::string> names;
  if (Error e = sync::listNames(fd, shown, names)) return fail(e);
  for (const std::string& n : names) {
    // Most entries go with a plain unlink; ENOENT means the entry is already gone and counts as
    // done.
    if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // On a folder, unlinkat without AT_REMOVEDIR fails with EISDIR on Linux or EPERM under POSIX;
    // only those two lead into recursion, and any other error stops the whole removal.
    if (errno != EISDIR && errno != EPERM) return fail(osError("unlink", shown + "/" + n, errno));
    Fd sub(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(osError("open", shown + "/" + n, errno));
    // Folders without write or search permission (chmod 0 inside an ovra) still go.
    ::fchmod(sub.get(), 0700);
    // One descriptor stays open per level, so the number open follows the tree's depth.
    if (auto r = emptyDir(sub.get(), shown + "/" + n); !r) return r;
    sub.reset();
    // The child's descriptor was closed first, and the folder is now empty, so AT_REMOVEDIR can
    // remove it.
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
  // A file or link at path itself is unlinked, never followed.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) return fail(osError("unlink", path, errno));
    return {};
  }
  // O_NOFOLLOW makes the open fail if path became a link after the lstat, instead of descending
  // into the link's target.
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return fail(osError("open", path, errno));
  ::fchmod(d.get(), 0700);
  if (auto r = emptyDir(d.get(), path); !r) return r;
  d.reset();
  if (::rmdir(path.c_str()) < 0 && errno != ENOENT) return fail(osError("rmdir", path, errno));
  return {};
}

namespace {

// readdir runs on a duplicate because fdopendir takes over its descriptor and closedir closes it,
// leaving fd for fstatat and the caller. An entry that cannot be stat'ed or opened adds 0, and an
// unreadable folder gives 0 rather than an error.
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
    // Links are lstat'ed and count as nothing. In the test this gives 1000 + 24 = 1024, and the
    // 5000-byte link target adds nothing.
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
  // A missing path, or one that is not a folder, gives 0, the same as an empty tree.
  if (!d) return 0;
  return sizeAt(d.get());
}

namespace {

// Copies the entries of folder from into folder to, recursing into subfolders; shown is the source
// path used in errors.
Result<void> copyAt(int from, int to, const std::string& shown) {
  std::vector<std::string> names;
  if (Error e = sync::listNames(from, shown, names)) return fail(e);
  for (const std::string& n : names) {
    std::string sub = shown + "/" + n;
    struct stat st;
    if (::fstatat(from, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return fail(osError("stat", sub, errno));
    if (S_ISDIR(st.st_mode)) {
      // The source bits plus 0700 keep the copy fillable, so a 0555 source folder is created as
      // 0755 before the umask; an existing folder is reused.
      if (::mkdirat(to, n.c_str(), (st.st_mode & 0777) | 0700) < 0 && errno != EEXIST) {
        return fail(osError("mkdir", sub, errno));
      }
      Fd a(::openat(from, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      Fd b(::openat(to, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // errno is whichever of the two opens failed last.
      if (!a || !b) return fail(osError("open", sub, errno));
      if (auto r = copyAt(a.get(), b.get(), sub); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      // readlinkat writes no terminating NUL, so the string is cut to the returned length.
      ssize_t len = ::readlinkat(from, n.c_str(), target.data(), target.size());
      if (len < 0) return fail(osError("readlink", sub, errno));
      target.resize(static_cast<size_t>(len));
      if (::symlinkat(target.c_str(), to, n.c_str()) < 0) return fail(osError("symlink", sub, errno));
    } else if (S_ISREG(st.st_mode)) {
      Fd a(::openat(from, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!a) return fail(osError("open", sub, errno));
      // O_EXCL fails on any existing destination file, so a copy into a populated folder stops at
      // the first clash. The 0777 mask drops setuid, setgid and sticky bits.
      Fd b(::openat(to, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
      if (!b) return fail(osError("create", sub, errno));
      char buf[65536];
      for (;;) {
        ssize_t got = ::read(a.get(), buf, sizeof buf);
        // An interrupted read is retried; any other error ends the copy.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(osError("read", sub, errno));
        if (got == 0) break;
        if (Error e = writeAll(b.get(), std::string_view(buf, static_cast<size_t>(got)), sub)) return fail(e);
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
  // The top destination folder gets 0755 (less the umask), not the source's mode; an existing
  // folder is accepted.
  if (::mkdir(to.c_str(), 0755) < 0 && errno != EEXIST) return fail(osError("mkdir", to, errno));
  Fd b(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!b) return fail(osError("open", to, errno));
  // Errors name paths under from, since shown starts as the source path.
  return copyAt(a.get(), b.get(), from);
}

}  // namespace ovra::devserver
