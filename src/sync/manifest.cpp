#include "sync/manifest.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "sync/blake2.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"
#include "sync/warn.h"

namespace ovra::sync {

uint32_t wireMode(const FileInfo& fi) {
  using K = FileInfo::Kind;
  uint32_t m = fi.perm & 0777;
  switch (fi.kind) {
    case K::BlockDevice: m |= mode::Device; break;
    case K::CharDevice: m |= mode::Device | mode::CharDevice; break;
    case K::Dir: m |= mode::Dir; break;
    case K::Fifo: m |= mode::NamedPipe; break;
    case K::Symlink: m |= mode::Symlink; break;
    case K::Socket: m |= mode::Socket; break;
    default: break;
  }
  if (fi.perm & 02000) m |= mode::Setgid;
  if (fi.perm & 04000) m |= mode::Setuid;
  if (fi.perm & 01000) m |= mode::Sticky;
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
      FileInfo st;
      if (int err = statAt(dirFd, name, false, st)) {
        if (err == ENOENT) continue;  // gone since the folder was read
        return osError("lstat", display, err);
      }
      FileEntry entry{childRel, st.size, {}, wireMode(st), false};
      if (st.isDir()) {
        entry.IsDir = true;
        out_.Entries.push_back(std::move(entry));
        int fd = openAt(dirFd, name, openflag::Read | openflag::Directory | openflag::NoFollow);
        if (fd < 0) return osError("open", display, errno);
        Level child{Fd(fd), childRel, {}, 0};
        if (Error e = readNames(child.dir.get(), childRel, child.names)) return e;
        stack.push_back(std::move(child));  // `top` is not used past this point
        continue;
      }
      if (st.isRegular()) {
        // Non-blocking: should the name turn into a pipe before the open, it fails rather than
        // waits for a writer.
        int fd = openAt(dirFd, name, openflag::Read | openflag::NoFollow | openflag::NonBlock);
        if (fd < 0) return osError("open", display, errno);
        Fd file(fd);
        auto h = hashFd(file.get(), display);
        if (!h) return h.error();
        entry.Hash = std::move(*h);
        out_.Entries.push_back(std::move(entry));
        continue;
      }
      if (st.isSymlink()) {
        // A link to a regular file stands for that file; anything else it might point at
        // (a folder, nothing, itself) cannot be sent as a file and is left out.
        FileInfo target;
        bool regular = statAt(dirFd, name, true, target) == 0 && target.isRegular();
        int fd = regular ? openAt(dirFd, name, openflag::Read | openflag::NonBlock) : -1;
        if (fd >= 0 && (statFd(fd, target) != 0 || !target.isRegular())) {
          Fd(fd).reset();
          fd = -1;
        }
        if (fd < 0) {
          warnSkippedLink(childRel);
          continue;
        }
        Fd file(fd);
        auto h = hashFd(file.get(), display);
        if (!h) return h.error();
        entry.Size = target.size;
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
  FileInfo st;
  if (int err = statPath(root, true, st)) return fail(osError("lstat", rootPath, err));
  // A root that is not a folder has nothing below it.
  if (!st.isDir()) return Manifest{};
  auto dir = openDirPath(root);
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
