#include "sync/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "sync/blake2.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"
#include "sync/warn.h"

namespace ovra::sync {

uint32_t modeFromStat(unsigned st) {
  uint32_t m = st & 0777;
  switch (st & S_IFMT) {
    case S_IFBLK: m |= mode::Device; break;
    case S_IFCHR: m |= mode::Device | mode::CharDevice; break;
    case S_IFDIR: m |= mode::Dir; break;
    case S_IFIFO: m |= mode::NamedPipe; break;
    case S_IFLNK: m |= mode::Symlink; break;
    case S_IFSOCK: m |= mode::Socket; break;
    default: break;
  }
  if (st & S_ISGID) m |= mode::Setgid;
  if (st & S_ISUID) m |= mode::Setuid;
  if (st & S_ISVTX) m |= mode::Sticky;
  return m;
}

namespace {

constexpr size_t kHashBuffer = 256 * 1024;

Result<std::string> hashFd(int fd, const std::string& display) {
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kHashBuffer]);
  Blake2b256 digest;
  while (true) {
    auto n = readSome(fd, buf.get(), kHashBuffer, display);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.update(buf.get(), *n);
  }
  return digest.finishHex();
}

class Walker {
 public:
  explicit Walker(std::string root) : root_(std::move(root)) {}

  // Depth first without recursion: a tree as deep as a peer could make it must not exhaust
  // the stack. Each level keeps its folder open (for descriptor-relative opens) and its names.
  Error walk(Fd rootDir) {
    struct Level {
      Fd dir;
      std::string rel;
      std::vector<std::string> names;
      size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back(Level{std::move(rootDir), "", {}, 0});
    if (Error e = readNames(stack.back().dir.get(), "", stack.back().names)) return e;
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string name = top.names[top.next++];
      const std::string& rel = top.rel;
      const int dirFd = top.dir.get();
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      std::string display = joinPath(root_, childRel);
      struct stat st;
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the folder was read
        return osError("lstat", display, errno);
      }
      FileEntry entry{childRel, static_cast<int64_t>(st.st_size), {}, modeFromStat(st.st_mode),
                      false};
      if (S_ISDIR(st.st_mode)) {
        entry.IsDir = true;
        out_.Entries.push_back(std::move(entry));
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return osError("open", display, errno);
        Level child{Fd(fd), childRel, {}, 0};
        if (Error e = readNames(child.dir.get(), childRel, child.names)) return e;
        stack.push_back(std::move(child));  // `top` is not used past this point
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        // Non-blocking: should the name turn into a pipe before the open, it fails rather than
        // waits for a writer.
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return osError("open", display, errno);
        Fd file(fd);
        auto h = hashFd(file.get(), display);
        if (!h) return h.error();
        entry.Hash = std::move(*h);
        out_.Entries.push_back(std::move(entry));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // A link to a regular file stands for that file; anything else it might point at
        // (a folder, nothing, itself) cannot be sent as a file and is left out.
        struct stat target;
        bool regular = ::fstatat(dirFd, name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
        int fd = regular ? ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (fd >= 0 && (::fstat(fd, &target) != 0 || !S_ISREG(target.st_mode))) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          warnSkippedLink(childRel);
          continue;
        }
        Fd file(fd);
        auto h = hashFd(file.get(), display);
        if (!h) return h.error();
        entry.Size = static_cast<int64_t>(target.st_size);
        entry.Hash = std::move(*h);
        out_.Entries.push_back(std::move(entry));
        continue;
      }
      // Pipes, sockets and devices: opening one could block or consume data, so it is listed
      // from its own metadata only.
      out_.Entries.push_back(std::move(entry));
    }
    return {};
  }

  Manifest take() { return std::move(out_); }

 private:
  Error readNames(int dirFd, const std::string& rel, std::vector<std::string>& names) {
    if (Error e = listNames(dirFd, rel.empty() ? root_ : joinPath(root_, rel), names)) return e;
    std::sort(names.begin(), names.end());
    return {};
  }

  std::string root_;
  Manifest out_;
};

}  // namespace

Result<Manifest> BuildManifest(const std::string& rootPath) {
  const std::string root = rootPath.empty() ? std::string(".") : rootPath;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return fail(osError("lstat", rootPath, errno));
  // A root that is not a folder has nothing below it.
  if (!S_ISDIR(st.st_mode)) return Manifest{};
  auto dir = openFile(root, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  Walker w(rootPath);
  if (Error e = w.walk(std::move(*dir))) return fail(e);
  return w.take();
}

Result<std::string> hashFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY);
  if (!f) return fail(f.error());
  return hashFd(f->get(), path);
}

DiffResult DiffWithDelta(const Manifest& local, const Manifest& remote, int64_t threshold) {
  std::unordered_map<std::string_view, const FileEntry*> localIdx, remoteIdx;
  localIdx.reserve(local.Entries.size());
  remoteIdx.reserve(remote.Entries.size());
  for (const auto& e : local.Entries) localIdx[e.Path] = &e;
  for (const auto& e : remote.Entries) remoteIdx[e.Path] = &e;

  DiffResult r;
  for (const auto& le : local.Entries) {
    if (le.IsDir) continue;
    auto it = remoteIdx.find(le.Path);
    if (it == remoteIdx.end()) {
      r.smallNeeded.push_back(le.Path);
      continue;
    }
    const FileEntry& re = *it->second;
    if (re.Size != le.Size || re.Hash != le.Hash) {
      if (le.Size >= threshold && re.Size >= threshold) {
        r.deltaNeeded.push_back(le.Path);
      } else {
        r.smallNeeded.push_back(le.Path);
      }
    }
  }
  for (const auto& re : remote.Entries) {
    if (!localIdx.contains(re.Path)) r.deleted.push_back(re.Path);
  }
  std::sort(r.smallNeeded.begin(), r.smallNeeded.end());
  std::sort(r.deltaNeeded.begin(), r.deltaNeeded.end());
  std::sort(r.deleted.begin(), r.deleted.end());
  return r;
}

}  // namespace ovra::sync
