#include "sync/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sync/paths.h"
#include "sync/safe_fs.h"
#include "sync/warn.h"

namespace ovra::sync {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error archiveError(struct archive* a, const Error& fromCallback) {
  if (fromCallback) return fromCallback;
  const char* s = archive_error_string(a);
  return Error::New(s ? s : "unknown archive error");
}

// The tar writer. Our own rather than the library's: the library's ustar-or-pax writer either
// refuses names that are not valid in the current locale's character set or, told to pass
// bytes through, adds a pax header to every entry. This one writes plain ustar headers (7-digit
// octal fields, NUL-terminated; checksum as six digits, NUL, blank) and a pax header only for a
// value ustar cannot hold: a long or non-ASCII name, a size of 8 GiB or more, a time outside
// the 11-digit octal range.
class TarWriter {
 public:
  explicit TarWriter(const ByteWriter& w) : w_(w) {}

  struct Header {
    std::string name;
    char type = '0';
    uint32_t mode = 0;
    int64_t size = 0;
    int64_t mtime = 0;
    uint32_t devMajor = 0, devMinor = 0;
  };

  Error writeHeader(const Header& h) {
    std::string prefix, base;
    std::vector<std::pair<std::string, std::string>> pax;  // key order: as the keys sort
    const bool ascii = isAscii(h.name);
    if (h.name.size() <= 100 && ascii) {
      base = h.name;
    } else if (!splitUstarPath(h.name, prefix, base)) {
      pax.emplace_back("path", h.name);
      base = asciiClip(h.name, 100);
    }
    constexpr int64_t kMaxOctal11 = 077777777777;
    if (h.mtime < 0 || h.mtime > kMaxOctal11) pax.emplace_back("mtime", std::to_string(h.mtime));
    if (h.size > kMaxOctal11) pax.emplace_back("size", std::to_string(h.size));
    if (!pax.empty()) {
      std::sort(pax.begin(), pax.end());
      std::string records;
      for (const auto& [k, v] : pax) records += paxRecord(k, v);
      const size_t slash = h.name.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : h.name.substr(0, slash + 1);
      const std::string file = slash == std::string::npos ? h.name : h.name.substr(slash + 1);
      Header x;
      x.name = asciiClip(dir + "PaxHeaders.0/" + file, 100);
      x.type = 'x';
      x.size = static_cast<int64_t>(records.size());
      if (Error e = emitBlock(x, x.name, "", x.size)) return e;
      if (Error e = put(records)) return e;
      if (Error e = pad(records.size())) return e;
    }
    return emitBlock(h, base, prefix, std::min<int64_t>(h.size, kMaxOctal11));
  }

  Error write(const char* data, size_t n) { return put(std::string_view(data, n)); }
  Error endEntry(int64_t size) { return pad(static_cast<uint64_t>(size)); }

  // The end of the archive: two zero blocks.
  Error close() {
    if (Error e = put(std::string(1024, '\0'))) return e;
    return flush();
  }

 private:
  static bool isAscii(std::string_view s) {
    for (unsigned char c : s) {
      if (c >= 0x80 || c == 0) return false;
    }
    return true;
  }

  static std::string asciiClip(std::string_view s, size_t n) {
    std::string out;
    for (unsigned char c : s) {
      if (out.size() == n) break;
      if (c < 0x80 && c != 0) out.push_back(static_cast<char>(c));
    }
    return out;
  }

  static bool splitUstarPath(const std::string& name, std::string& prefix, std::string& base) {
    size_t length = name.size();
    if (length <= 100 || !isAscii(name)) return false;
    if (length > 156) {
      length = 156;
    } else if (name[length - 1] == '/') {
      --length;
    }
    const size_t i = std::string_view(name).substr(0, length).rfind('/');
    if (i == std::string::npos || i == 0) return false;
    const size_t nlen = name.size() - i - 1;
    if (nlen > 100 || nlen == 0 || i > 155) return false;
    prefix = name.substr(0, i);
    base = name.substr(i + 1);
    return true;
  }

  // "<len> key=value\n", where len counts the whole record including its own digits.
  static std::string paxRecord(const std::string& k, const std::string& v) {
    const size_t body = 1 + k.size() + 1 + v.size() + 1;
    size_t len = body + std::to_string(body).size();
    if (std::to_string(len).size() + body != len) len = body + std::to_string(len).size();
    return std::to_string(len) + " " + k + "=" + v + "\n";
  }

  static void octal(char* field, size_t width, uint64_t v) {
    // width - 1 digits with leading zeros, then NUL.
    for (size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[width - 1] = '\0';
  }

  Error emitBlock(const Header& h, const std::string& name, const std::string& prefix,
                  int64_t sizeField) {
    char b[512];
    std::memset(b, 0, sizeof b);
    std::memcpy(b, name.data(), std::min<size_t>(name.size(), 100));
    octal(b + 100, 8, h.mode);
    octal(b + 108, 8, 0);  // uid
    octal(b + 116, 8, 0);  // gid
    octal(b + 124, 12, static_cast<uint64_t>(sizeField));
    octal(b + 136, 12, h.mtime < 0 ? 0 : std::min<uint64_t>(h.mtime, 077777777777));
    b[156] = h.type;
    std::memcpy(b + 257, "ustar\0" "00", 8);
    octal(b + 329, 8, h.devMajor);
    octal(b + 337, 8, h.devMinor);
    std::memcpy(b + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    octal(b + 148, 7, sum);
    b[155] = ' ';
    return put(std::string_view(b, sizeof b));
  }

  Error pad(uint64_t size) {
    const size_t rem = static_cast<size_t>(size % 512);
    if (rem == 0) return {};
    return put(std::string(512 - rem, '\0'));
  }

  Error put(std::string_view data) {
    if (buf_.size() + data.size() > kFlushAt) {
      if (Error e = flush()) return e;
      if (data.size() >= kFlushAt) return w_(data);
    }
    buf_.append(data);
    return {};
  }

  Error flush() {
    if (buf_.empty()) return {};
    Error e = w_(buf_);
    buf_.clear();
    return e;
  }

  static constexpr size_t kFlushAt = 256 * 1024;
  const ByteWriter& w_;
  std::string buf_;
};

// Opens what a listed path stands for. Returns no fd (and no error) for a path that is to be
// skipped: a folder, or a link to something that is not a regular file.
struct Source {
  Fd fd;        // open file whose content goes into the entry
  FileInfo st;  // metadata for the header
  bool skip = false;
};

Result<Source> openSource(const std::string& full, const std::string& rel) {
  Source s;
  FileInfo lst;
  if (int err = statPath(full, false, lst)) {
    return fail(errorf("stat {}: {}", rel, osError("lstat", full, err)));
  }
  if (lst.isDir()) {
    s.skip = true;
    return s;
  }
  if (lst.isSymlink()) {
    // A link travels as the regular file it leads to, or not at all.
    Fd opened(openPath(full, openflag::Read | openflag::NonBlock));
    if (opened && statFd(opened.get(), s.st) == 0 && s.st.isRegular()) {
      s.fd = std::move(opened);
      return s;
    }
    warnSkippedLink(rel);
    s.skip = true;
    return s;
  }
  if (lst.isRegular()) {
    int fd = openPath(full, openflag::Read | openflag::NoFollow | openflag::NonBlock);
    if (fd < 0) return fail(errorf("open {}: {}", rel, osError("open", full, errno)));
    s.fd = Fd(fd);
    if (int err = statFd(s.fd.get(), s.st)) {
      return fail(errorf("stat {}: {}", rel, osError("stat", full, err)));
    }
    return s;
  }
  if (lst.kind == FileInfo::Kind::Socket) {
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
  TarWriter tw(w);
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (const auto& rel : files) {
    const std::string full = joinPath(basePath, rel);
    auto src = openSource(full, rel);
    if (!src) return src.error();
    if (src->skip) continue;
    const FileInfo& st = src->st;
    using K = FileInfo::Kind;

    TarWriter::Header h;
    h.name = rel;
    h.mode = st.perm & 07777;
    // Whole seconds, rounded to the nearest as the peer's writer does when it picks ustar.
    h.mtime = st.mtimeSec + (st.mtimeNsec >= 500000000 ? 1 : 0);
    const bool regular = st.isRegular();
    if (regular) {
      h.type = '0';
      h.size = st.size;
    } else if (st.kind == K::Fifo) {
      h.type = '6';
    } else if (st.kind == K::CharDevice || st.kind == K::BlockDevice) {
      h.type = st.kind == K::CharDevice ? '3' : '4';
      h.devMajor = st.devMajor;
      h.devMinor = st.devMinor;
    }
    if (Error e = tw.writeHeader(h)) return errorf("write header {}: {}", rel, e);
    if (!regular) continue;

    // Exactly the size in the header: a file that grows meanwhile is cut there, one that
    // shrinks is an error rather than a silently padded entry.
    int64_t left = st.size;
    while (left > 0) {
      auto n = readSome(src->fd.get(), buf.get(),
                        static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer)), full);
      if (!n) return errorf("copy {}: {}", rel, n.error());
      if (*n == 0) return errorf("copy {}: {}", rel, Error::New("unexpected EOF"));
      if (Error e = tw.write(buf.get(), *n)) return errorf("copy {}: {}", rel, e);
      left -= static_cast<int64_t>(*n);
    }
    if (Error e = tw.endEntry(st.size)) return errorf("copy {}: {}", rel, e);
  }
  return tw.close();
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

// Copies the entry's data to fd and sets its times.
Error writeEntryData(struct archive* a, struct archive_entry* entry, int fd,
                     const std::string& target, const std::string& display, char* buf) {
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, kCopyBuffer);
    if (n == 0) break;
    if (n < 0) {
      const char* s = archive_error_string(a);
      return errorf("write {}: {}", target, Error::New(s ? s : "read error"));
    }
    if (Error e = writeAll(fd, std::string_view(buf, static_cast<size_t>(n)), display)) {
      return errorf("write {}: {}", target, e);
    }
  }
  if (archive_entry_mtime_is_set(entry)) {
    setTimes(fd, false, archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
  } else {
    setTimes(fd, true, 0, 0);
  }
  return {};
}

// The file goes to a temporary name beside the target and takes the target's name only when
// complete; a link at the target is replaced by the rename, never followed.
Error extractFileAtomic(struct archive* a, struct archive_entry* entry, int dirFd,
                        const std::string& name, const Contained& c, char* buf,
                        const UnpackOptions& opts) {
  uint32_t perm = archive_entry_perm(entry) & 0777;
  bool keepPerm = false;
  FileInfo st;
  if (statAt(dirFd, name, false, st) == 0) {
    if (st.isDir()) {
      return errorf("create {}: {}", c.target, osError("open", c.target, EISDIR));
    }
    if (st.isRegular()) {
      perm = st.perm & 0777;
      keepPerm = true;
    }
  }
  // A new file is created with the entry's bits (less the umask), as an in-place open would.
  TempFile tmp(dirFd, dirName(c.target), ".tar-", keepPerm ? 0600 : perm);
  if (Error e = tmp.create()) return errorf("create {}: {}", c.target, e);
  if (Error e = writeEntryData(a, entry, tmp.fd(), c.target, tmp.display(), buf)) return e;
  if (keepPerm) setPerm(tmp.fd(), perm);
  if (opts.finished) {
    if (Error e = opts.finished(tmp.fd(), c.target)) return errorf("write {}: {}", c.target, e);
  }
  if (int err = tmp.close()) return errorf("write {}: {}", c.target, osError("close", c.target, err));
  if (int err = renameAt(dirFd, tmp.name(), name)) {
    return errorf("create {}: {}", c.target, osError("rename", c.target, err));
  }
  tmp.committed();
  return {};
}

Error extractFile(struct archive* a, struct archive_entry* entry, const std::string& basePath,
                  const Contained& c, char* buf, const UnpackOptions& opts) {
  auto parent = openParentBeneath(basePath, c.rel, true, 0755);
  if (!parent) return errorf("mkdir parent {}: {}", c.target, parent.error());
  if (parent->name.empty()) return errorf("create {}: {}", c.target, osError("open", c.target, EISDIR));
  const int dirFd = parent->dir.get();
  if (opts.atomic) return extractFileAtomic(a, entry, dirFd, parent->name, c, buf, opts);
  const std::string& name = parent->name;

  // Where a link stands, the file replaces the link (as tar does); the link's target is never
  // opened. O_NOFOLLOW also refuses a link that appears in between.
  FileInfo st;
  if (statAt(dirFd, name, false, st) == 0 && st.isSymlink()) {
    if (int err = unlinkAt(dirFd, name); err != 0 && err != ENOENT) {
      return errorf("create {}: {}", c.target, osError("unlinkat", c.target, err));
    }
  }
  const uint32_t perm = archive_entry_perm(entry) & 0777;
  int fd = openAt(dirFd, name,
                  openflag::Write | openflag::Create | openflag::Trunc | openflag::NoFollow, perm);
  if (fd < 0) return errorf("create {}: {}", c.target, osError("open", c.target, errno));
  Fd file(fd);
  if (Error e = writeEntryData(a, entry, file.get(), c.target, c.target, buf)) return e;
  if (opts.finished) {
    if (Error e = opts.finished(file.get(), c.target)) return errorf("write {}: {}", c.target, e);
  }
  if (int err = file.close()) return errorf("write {}: {}", c.target, osError("close", c.target, err));
  return {};
}

// A folder entry: made with the entry's permission bits if missing, left as it is if present.
// A link standing there is left too: nothing is created through it, and entries below it are
// refused when they come.
Error extractDir(const std::string& basePath, const Contained& c, uint32_t perm) {
  auto parent = openParentBeneath(basePath, c.rel, true, perm);
  if (!parent) return errorf("mkdir {}: {}", c.target, parent.error());
  if (parent->name.empty()) return {};  // the base itself
  const int dirFd = parent->dir.get();
  const std::string& name = parent->name;
  const int err = mkdirAt(dirFd, name, perm);
  if (err == 0) return {};
  FileInfo st;
  if (err == EEXIST && statAt(dirFd, name, false, st) == 0) {
    if (st.isDir() || st.isSymlink()) return {};
    return errorf("mkdir {}: {}", c.target, osError("mkdir", c.target, ENOTDIR));
  }
  return errorf("mkdir {}: {}", c.target, osError("mkdir", c.target, err));
}

Error unpack(struct archive* a, const std::string& basePath, const Error& callbackErr,
             const UnpackOptions& opts) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return wrap("read tar header", archiveError(a, callbackErr));
    // Windows: local names are UTF-16 and the C runtime has no UTF-8 locale, so the name is
    // taken in its UTF-8 form (the library would give the locale's, "?" for each byte past ASCII).
    const char* rawName =
        kWindowsNames ? archive_entry_pathname_utf8(entry) : archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    Contained c;
    if (!containPath(basePath, name, c)) return newError("invalid tar path: {}", name);

    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      if (Error e = extractFile(a, entry, basePath, c, buf.get(), opts)) return e;
    } else if (type == AE_IFDIR) {
      if (Error e = extractDir(basePath, c, archive_entry_perm(entry) & 0777)) return e;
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
  return UnpackFiles(r, basePath, UnpackOptions{});
}

Error UnpackFiles(const ByteReader& r, const std::string& basePath, const UnpackOptions& opts) {
  auto a = newReader();
  if (!a) return Error::New("archive_read_new failed");
  ReadCtx ctx{&r};
  if (archive_read_open(a.get(), &ctx, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    return wrap("read tar header", archiveError(a.get(), ctx.err));
  }
  return unpack(a.get(), basePath, ctx.err, opts);
}

Error UnpackFiles(std::string_view archive, const std::string& basePath) {
  auto a = newReader();
  if (!a) return Error::New("archive_read_new failed");
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return wrap("read tar header", archiveError(a.get(), {}));
  }
  return unpack(a.get(), basePath, {}, UnpackOptions{});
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

Error PieceWriter::write(std::string_view data) {
  total_ += data.size();
  if (!buf_.empty()) {
    const size_t take = std::min(size_ - buf_.size(), data.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buf_.size() < size_) return {};
    if (Error e = sink_(buf_)) return e;
    buf_.clear();
  }
  // Whole pieces go straight from the caller's bytes.
  while (data.size() >= size_) {
    if (Error e = sink_(data.substr(0, size_))) return e;
    data.remove_prefix(size_);
  }
  buf_.assign(data);
  return {};
}

Error PieceWriter::finish() {
  if (buf_.empty()) return {};
  Error e = sink_(buf_);
  buf_.clear();
  return e;
}

}  // namespace ovra::sync
