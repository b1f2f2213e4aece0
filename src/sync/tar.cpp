#include "sync/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sync/paths.h"
#include "sync/safe_fs.h"
#include "sync/warn.h"

namespace ovra::sync {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

struct ArchiveWriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

Error archiveError(struct archive* a, const Error& fromCallback) {
  if (fromCallback) return fromCallback;
  const char* s = archive_error_string(a);
  return Error::New(s ? s : "unknown archive error");
}

struct WriteCtx {
  const ByteWriter* w;
  Error err;
};

la_ssize_t writeCallback(struct archive* a, void* p, const void* buf, size_t len) {
  auto* ctx = static_cast<WriteCtx*>(p);
  if (Error e = (*ctx->w)(std::string_view(static_cast<const char*>(buf), len))) {
    ctx->err = e;
    archive_set_error(a, EIO, "%s", e.message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(len);
}

// Opens what a listed path stands for. Returns no fd (and no error) for a path that is to be
// skipped: a folder, or a link to something that is not a regular file.
struct Source {
  Fd fd;          // open file whose content goes into the entry
  struct stat st;  // metadata for the header
  bool skip = false;
};

Result<Source> openSource(const std::string& full, const std::string& rel) {
  Source s;
  struct stat lst;
  if (::lstat(full.c_str(), &lst) != 0) {
    return fail(errorf("stat {}: {}", rel, osError("lstat", full, errno)));
  }
  if (S_ISDIR(lst.st_mode)) {
    s.skip = true;
    return s;
  }
  if (S_ISLNK(lst.st_mode)) {
    // A link travels as the regular file it leads to, or not at all.
    int fd = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &s.st) == 0 && S_ISREG(s.st.st_mode)) {
      s.fd = Fd(fd);
      return s;
    }
    if (fd >= 0) ::close(fd);
    warnSkippedLink(rel);
    s.skip = true;
    return s;
  }
  if (S_ISREG(lst.st_mode)) {
    int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errorf("open {}: {}", rel, osError("open", full, errno)));
    s.fd = Fd(fd);
    if (::fstat(s.fd.get(), &s.st) != 0) {
      return fail(errorf("stat {}: {}", rel, osError("stat", full, errno)));
    }
    return s;
  }
  if (S_ISSOCK(lst.st_mode)) {
    return fail(errorf("file info header {}: {}", rel,
                       Error::New("archive/tar: sockets not supported")));
  }
  // Pipes and devices: a header of their kind, never opened (that could block).
  s.st = lst;
  return s;
}

}  // namespace

Error PackFiles(const ByteWriter& w, const std::string& basePath,
                const std::vector<std::string>& files) {
  std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
  if (!a) return Error::New("archive_write_new failed");
  archive_write_set_format_pax_restricted(a.get());
  // Names travel as the bytes they are; without this a name that is not valid in the current
  // locale's character set could not be written.
  archive_write_set_options(a.get(), "hdrcharset=BINARY");
  // Unblocked output: the archive ends right after its two zero blocks.
  archive_write_set_bytes_per_block(a.get(), 0);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  WriteCtx ctx{&w, {}};
  if (archive_write_open2(a.get(), &ctx, nullptr, writeCallback, nullptr, nullptr) != ARCHIVE_OK) {
    return archiveError(a.get(), ctx.err);
  }
  std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);

  for (const auto& rel : files) {
    const std::string full = joinPath(basePath, rel);
    auto src = openSource(full, rel);
    if (!src) return src.error();
    if (src->skip) continue;
    const struct stat& st = src->st;

    archive_entry_clear(entry.get());
    archive_entry_copy_pathname(entry.get(), rel.c_str());
    const bool regular = S_ISREG(st.st_mode);
    archive_entry_set_filetype(entry.get(), st.st_mode & S_IFMT);
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    archive_entry_set_size(entry.get(), regular ? st.st_size : 0);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) archive_entry_set_rdev(entry.get(), st.st_rdev);
    int rc = archive_write_header(a.get(), entry.get());
    if (rc < ARCHIVE_WARN) {
      return errorf("write header {}: {}", rel, archiveError(a.get(), ctx.err));
    }
    if (!regular) continue;

    // Exactly the size in the header: a file that grows meanwhile is cut there, one that
    // shrinks is an error rather than a silently padded entry.
    int64_t left = st.st_size;
    while (left > 0) {
      auto n = readSome(src->fd.get(), buf.get(),
                        static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer)), full);
      if (!n) return errorf("copy {}: {}", rel, n.error());
      if (*n == 0) return errorf("copy {}: {}", rel, Error::New("unexpected EOF"));
      la_ssize_t wr = archive_write_data(a.get(), buf.get(), *n);
      if (wr < 0 || static_cast<size_t>(wr) != *n) {
        return errorf("copy {}: {}", rel, archiveError(a.get(), ctx.err));
      }
      left -= static_cast<int64_t>(*n);
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archiveError(a.get(), ctx.err);
  return {};
}

Error PackFiles(std::string& out, const std::string& basePath,
                const std::vector<std::string>& files) {
  ByteWriter w = [&out](std::string_view piece) {
    out.append(piece);
    return Error();
  };
  return PackFiles(w, basePath, files);
}

namespace {

struct ReadCtx {
  const ByteReader* r;
  std::unique_ptr<char[]> buf{new char[kCopyBuffer]};
  Error err;
};

la_ssize_t readCallback(struct archive* a, void* p, const void** out) {
  auto* ctx = static_cast<ReadCtx*>(p);
  auto n = (*ctx->r)(ctx->buf.get(), kCopyBuffer);
  if (!n) {
    ctx->err = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *out = ctx->buf.get();
  return static_cast<la_ssize_t>(*n);
}

Error extractFile(struct archive* a, struct archive_entry* entry, const std::string& basePath,
                  const Contained& c, char* buf) {
  auto parent = openParentBeneath(basePath, c.rel, true, 0755);
  if (!parent) return errorf("mkdir parent {}: {}", c.target, parent.error());
  if (parent->name.empty()) return errorf("create {}: {}", c.target, osError("open", c.target, EISDIR));
  const int dirFd = parent->dir.get();
  const char* name = parent->name.c_str();

  // Where a link stands, the file replaces the link (as tar does); the link's target is never
  // opened. O_NOFOLLOW also refuses a link that appears in between.
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
      return errorf("create {}: {}", c.target, osError("unlinkat", c.target, errno));
    }
  }
  const mode_t perm = archive_entry_perm(entry) & 0777;
  int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return errorf("create {}: {}", c.target, osError("open", c.target, errno));
  Fd file(fd);

  while (true) {
    la_ssize_t n = archive_read_data(a, buf, kCopyBuffer);
    if (n == 0) break;
    if (n < 0) {
      const char* s = archive_error_string(a);
      return errorf("write {}: {}", c.target, Error::New(s ? s : "read error"));
    }
    if (Error e = writeAll(file.get(), buf, static_cast<size_t>(n), c.target)) {
      return errorf("write {}: {}", c.target, e);
    }
  }
  struct timespec times[2];
  if (archive_entry_mtime_is_set(entry)) {
    times[0].tv_sec = archive_entry_mtime(entry);
    times[0].tv_nsec = archive_entry_mtime_nsec(entry);
  } else {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
  }
  times[1] = times[0];
  (void)::futimens(file.get(), times);
  if (int err = file.close()) return errorf("write {}: {}", c.target, osError("close", c.target, err));
  return {};
}

Error unpack(struct archive* a, const std::string& basePath, const Error& callbackErr) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return wrap("read tar header", archiveError(a, callbackErr));
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    Contained c;
    if (!containPath(basePath, name, c)) return newError("invalid tar path: {}", name);

    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      if (Error e = extractFile(a, entry, basePath, c, buf.get())) return e;
    } else if (type == AE_IFDIR) {
      const mode_t perm = archive_entry_perm(entry) & 0777;
      auto dir = openDirBeneath(basePath, c.rel, true, perm);
      if (!dir) return errorf("mkdir {}: {}", c.target, dir.error());
    }
    // Everything else (links, devices, pipes) is skipped; the reader skips its data.
  }
}

std::unique_ptr<struct archive, ArchiveReadDeleter> newReader() {
  std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
  if (a) {
    // Only plain tar: a peer gets no say in which decoders run on its bytes.
    archive_read_support_format_tar(a.get());
    archive_read_set_options(a.get(), "hdrcharset=BINARY");
  }
  return a;
}

}  // namespace

Error UnpackFiles(const ByteReader& r, const std::string& basePath) {
  auto a = newReader();
  if (!a) return Error::New("archive_read_new failed");
  ReadCtx ctx{&r};
  if (archive_read_open(a.get(), &ctx, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    return wrap("read tar header", archiveError(a.get(), ctx.err));
  }
  return unpack(a.get(), basePath, ctx.err);
}

Error UnpackFiles(std::string_view archive, const std::string& basePath) {
  auto a = newReader();
  if (!a) return Error::New("archive_read_new failed");
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return wrap("read tar header", archiveError(a.get(), {}));
  }
  return unpack(a.get(), basePath, {});
}

Error DeleteFiles(const std::string& basePath, const std::vector<std::string>& paths) {
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    Contained c;
    // The base folder itself is not a path below it: removing it is never asked for.
    if (!containPath(basePath, *it, c) || c.rel == ".") {
      return newError("invalid delete path: {}", *it);
    }
    auto parent = openParentBeneath(basePath, c.rel, false, 0755);
    if (!parent) {
      if (isError(parent.error(), ErrNotExist)) continue;  // nothing there to remove
      return errorf("remove {}: {}", c.target, parent.error());
    }
    if (Error e = removeAllAt(parent->dir.get(), parent->name, c.target)) {
      return errorf("remove {}: {}", c.target, e);
    }
  }
  return {};
}

}  // namespace ovra::sync
