#include "devserver/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "devserver/channel.h"
#include "devserver/fsutil.h"
#include "sync/backup_file.h"
#include "sync/gzip.h"
#include "sync/safe_fs.h"

namespace ovra::devserver {

namespace {

constexpr size_t kPiece = Terminals::kMaxChunk;
constexpr size_t kCopyBuffer = 256 * 1024;
// Speed over size: a devserver backup is made while a client waits for it.
constexpr int kGzipLevel = 1;
constexpr const char* kPool = "devserver";
// A restore's own share of the arriving stream before it holds the channel back.
constexpr size_t kQueueLimit = 256 * 1024;
// How long the end of a restore may hold the connection's strand (see RestoreTransfer::onClosed).
constexpr auto kFinishLimit = std::chrono::seconds(30);
constexpr int kManifestVersion = 1;

const Error ErrCancelled = Error::New("cancelled");

std::string errorMessage(std::string_view text) { return R"({"error":)" + jsonString(text) + "}"; }

std::string snapshotDir(const VmPlace& vm) { return vm.dir + "/snapshots"; }

// ---------------------------------------------------------------------------------------------
// Making a snapshot.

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
  return Error::New(s ? s : "archive error");
}

struct PackSink {
  sync::GzipWriter* gz;
  Error err;
};

la_ssize_t packWrite(struct archive*, void* p, const void* buf, size_t n) {
  auto* sink = static_cast<PackSink*>(p);
  if (Error e = sink->gz->write(std::string_view(static_cast<const char*>(buf), n))) {
    sink->err = e;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Walks a folder through descriptors, never following a link, and writes what it finds as tar
// entries together with their manifest entries. The manifest is made from the very metadata the
// entries were written with, so the two always agree even while the ovra keeps changing.
class Packer {
 public:
  Packer(struct archive* a, PackSink& sink, const std::atomic<bool>& cancel)
      : a_(a), sink_(sink), cancel_(cancel), entry_(archive_entry_new()), buf_(new char[kCopyBuffer]) {}

  Error walk(int dirFd, const std::string& prefix, const std::string& display) {
    std::vector<std::string> names;
    if (Error e = sync::listNames(dirFd, display, names)) return e;
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (cancel_) return ErrCancelled;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      const std::string shown = display + "/" + name;
      struct stat st;
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return osError("lstat", shown, errno);
      }
      if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
          return osError("open", shown, errno);
        }
        if (::fstat(sub.get(), &st) != 0) return osError("stat", shown, errno);
        if (Error e = header(rel, st, AE_IFDIR, 0, nullptr)) return e;
        if (Error e = walk(sub.get(), rel, shown)) return e;
      } else if (S_ISREG(st.st_mode)) {
        Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!f) {
          if (errno == ENOENT || errno == ELOOP) continue;
          return osError("open", shown, errno);
        }
        if (::fstat(f.get(), &st) != 0) return osError("stat", shown, errno);
        if (!S_ISREG(st.st_mode)) continue;
        if (Error e = header(rel, st, AE_IFREG, st.st_size, nullptr)) return e;
        if (Error e = copy(f.get(), st.st_size, shown)) return e;
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        while (true) {
          const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
          if (n < 0) {
            if (errno == ENOENT || errno == EINVAL) break;
            return osError("readlink", shown, errno);
          }
          if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            if (Error e = header(rel, st, AE_IFLNK, static_cast<int64_t>(target.size()), &target)) return e;
            break;
          }
          target.resize(target.size() * 2);
        }
      }
      // Pipes, sockets and devices are not part of a snapshot.
    }
    return {};
  }

  std::vector<sync::backupFileEntry>& entries() { return entries_; }
  int64_t totalFiles() const { return totalFiles_; }
  int64_t totalSize() const { return totalSize_; }

 private:
  Error header(const std::string& rel, const struct stat& st, unsigned type, int64_t size,
               const std::string* linkTarget) {
    archive_entry_clear(entry_.get());
    archive_entry_copy_pathname(entry_.get(), rel.c_str());
    archive_entry_set_filetype(entry_.get(), type);
    archive_entry_set_perm(entry_.get(), st.st_mode & 07777);
    archive_entry_set_size(entry_.get(), type == AE_IFREG ? size : 0);
    archive_entry_set_mtime(entry_.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (linkTarget) archive_entry_copy_symlink(entry_.get(), linkTarget->c_str());
    if (archive_write_header(a_, entry_.get()) < ARCHIVE_WARN) {
      return errorf("write header {}: {}", rel, archiveError(a_, sink_.err));
    }
    sync::backupFileEntry e;
    e.Path = rel;
    e.Size = type == AE_IFDIR ? 0 : size;
    e.Mode = static_cast<uint32_t>(st.st_mode);
    e.ModTime = sync::backupTimeFromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    e.IsDir = type == AE_IFDIR;
    if (!e.IsDir) {
      ++totalFiles_;
      totalSize_ += e.Size;
    }
    entries_.push_back(std::move(e));
    return {};
  }

  // Exactly the size in the header: a file that grows meanwhile is cut there; one that shrinks
  // fails the snapshot rather than leaving an entry padded with bytes the file never held.
  Error copy(int fd, int64_t size, const std::string& shown) {
    int64_t left = size;
    while (left > 0) {
      if (cancel_) return ErrCancelled;
      const ssize_t n = ::read(fd, buf_.get(), static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("read", shown, errno);
      }
      if (n == 0) return newError("{} shrank while it was being read", shown);
      if (archive_write_data(a_, buf_.get(), static_cast<size_t>(n)) < 0) {
        return errorf("write {}: {}", shown, archiveError(a_, sink_.err));
      }
      left -= n;
    }
    return {};
  }

  struct archive* a_;
  PackSink& sink_;
  const std::atomic<bool>& cancel_;
  std::unique_ptr<struct archive_entry, EntryDeleter> entry_;
  std::unique_ptr<char[]> buf_;
  std::vector<sync::backupFileEntry> entries_;
  int64_t totalFiles_ = 0;
  int64_t totalSize_ = 0;
};

Error writeAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// Appends the whole of `from` to `to`, inside the kernel where it can.
Error appendFile(int from, int to, const std::string& fromPath, const std::string& toPath) {
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return osError("copy", fromPath, errno);
    }
    break;
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  while (true) {
    const ssize_t n = ::read(from, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", fromPath, errno);
    }
    if (n == 0) return {};
    if (Error e = writeAllFd(to, std::string_view(buf.get(), static_cast<size_t>(n)), toPath)) return e;
  }
}

// Removes a file when it goes out of scope, unless kept.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<Fd> makeTemp(std::string& pathTemplate) {
  std::vector<char> buf(pathTemplate.begin(), pathTemplate.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fail(osError("create", pathTemplate, errno));
  pathTemplate = buf.data();
  return Fd(fd);
}

std::string newSnapshotName(const std::string& dir) {
  const auto now = std::chrono::system_clock::now();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const sync::BackupTime t = sync::backupTimeFromUnix(secs, 0);
  const std::string base = fmt::format("snap-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", t.year, t.month, t.day,
                                       t.hour, t.minute, t.second);
  std::string name = base;
  struct stat st;
  for (int i = 2; ::lstat((dir + "/" + name + ".bak").c_str(), &st) == 0; ++i) name = fmt::format("{}-{}", base, i);
  return name;
}

}  // namespace

Result<std::string> createSnapshot(const std::string& root, const std::string& snapshotDir, const std::string& vmId,
                                   const std::string& name, const std::atomic<bool>& cancel) {
  if (Error e = mkdirAll(snapshotDir, 0700)) return fail(e);
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd) return fail(osError("open", root, errno));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();

  // The stream goes to a file of its own first: the manifest that heads the backup can only be
  // written once every entry is known.
  std::string streamPath = snapshotDir + "/.stream-XXXXXX";
  auto stream = makeTemp(streamPath);
  if (!stream) return fail(stream.error());
  TempFile streamGuard{streamPath};
  const int streamFd = stream->get();
  sync::GzipWriter gz([streamFd, &streamPath](std::string_view piece) { return writeAllFd(streamFd, piece, streamPath); },
                      kGzipLevel);
  PackSink sink{&gz, {}};
  std::unique_ptr<struct archive, ArchiveWriteDeleter> a(archive_write_new());
  if (!a) return fail(Error::New("archive_write_new failed"));
  archive_write_set_format_pax_restricted(a.get());
  // Names are bytes: whatever an ovra's files are called comes back exactly so.
  archive_write_set_options(a.get(), "hdrcharset=BINARY");
  archive_write_set_bytes_per_block(a.get(), 64 * 1024);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &sink, nullptr, packWrite, nullptr) != ARCHIVE_OK) {
    return fail(archiveError(a.get(), sink.err));
  }
  Packer packer(a.get(), sink, cancel);
  if (Error e = packer.walk(rootFd.get(), "", root)) return fail(e);
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archiveError(a.get(), sink.err));
  if (Error e = gz.close()) return fail(e);

  sync::backupManifest m;
  m.Version = kManifestVersion;
  m.Snapshot = name;
  m.CreatedAt = sync::backupTimeFromUnix(nowNanos / 1000000000, static_cast<int32_t>(nowNanos % 1000000000));
  m.Pool = kPool;
  m.Datasets = std::vector<std::string>{fmt::format("{}/vms/{}", kPool, vmId)};
  m.TotalFiles = packer.totalFiles();
  m.TotalSize = packer.totalSize();
  m.Files = std::move(packer.entries());
  const std::string manifest = sync::encodeBackupManifest(m);
  // Readers take one byte less than the format's limit as "no manifest", so stay below it.
  if (manifest.size() >= sync::kMaxManifestSize) {
    return fail(newError("the manifest of {} entries would exceed 100MB", m.Files->size()));
  }

  const std::string finalPath = snapshotDir + "/" + name + ".bak";
  std::string partPath = snapshotDir + "/.part-XXXXXX";
  auto part = makeTemp(partPath);
  if (!part) return fail(part.error());
  TempFile partGuard{partPath};
  const uint32_t len = static_cast<uint32_t>(manifest.size());
  const char prefix[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                          static_cast<char>(len)};
  if (Error e = writeAllFd(part->get(), std::string_view(prefix, 4), partPath)) return fail(e);
  if (Error e = writeAllFd(part->get(), manifest, partPath)) return fail(e);
  if (::lseek(streamFd, 0, SEEK_SET) < 0) return fail(osError("seek", streamPath, errno));
  if (Error e = appendFile(streamFd, part->get(), streamPath, partPath)) return fail(e);
  if (::fsync(part->get()) != 0) return fail(osError("fsync", partPath, errno));
  if (::renameat2(AT_FDCWD, partPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(osError("rename", finalPath, errno));
  }
  partGuard.path.clear();
  return finalPath;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Backup: makes or finds the snapshot, then sends the file as the channel drains.

class BackupTransfer : public ChannelHandler, public Backups::Job {
 public:
  BackupTransfer(Backups& owner, std::string vmId, std::string snapshot, std::shared_ptr<Channel> ch)
      : owner_(owner), vmId_(std::move(vmId)), snapshot_(std::move(snapshot)), ch_(std::move(ch)) {}

  void onMessage(bool, std::string) override {}
  void onClosed(uint16_t, std::string) override { abort(); }
  void onDrained() override {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }
  void abort() override {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }

  void run() override {
    if (Error e = transfer()) {
      if (stop_) return;
      ch_->sendText(errorMessage(e.message()));
    }
    ch_->close(1000, "");
  }

 private:
  Error transfer() {
    auto vm = owner_.service().findVm(vmId_);
    if (!vm) return newError("ovra {} not found", vmId_);
    const std::string dir = snapshotDir(*vm);
    std::string path;
    if (!snapshot_.empty()) {
      path = dir + "/" + snapshot_ + ".bak";
      struct stat st;
      if (!validName(snapshot_) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return newError("snapshot {} not found", quote(snapshot_));
      }
    } else {
      if (!owner_.claim(vmId_)) return newError("ovra {} is busy with another backup or restore", vmId_);
      auto made = createSnapshot(vm->root, dir, vmId_, newSnapshotName(dir), stop_);
      owner_.release(vmId_);
      if (!made) return wrap("create snapshot", made.error());
      path = *made;
    }

    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return osError("open", path, errno);
    std::string piece;
    while (true) {
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || ch_->pendingBytes() <= kChannelHighWater; });
        if (stop_) return ErrCancelled;
      }
      piece.resize(kPiece);
      const ssize_t n = ::read(f.get(), piece.data(), kPiece);
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("read", path, errno);
      }
      if (n == 0) return {};
      piece.resize(static_cast<size_t>(n));
      ch_->sendBinary(std::move(piece));
      piece = std::string();
    }
  }

  Backups& owner_;
  std::string vmId_;
  std::string snapshot_;
  std::shared_ptr<Channel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
};

// ---------------------------------------------------------------------------------------------
// Restore: unpacks the arriving stream into a fresh folder beside the ovra's, checks it against
// its manifest and, once the client's normal closure said the data is complete, swaps it in.

// A path as this devserver writes them: relative, every element a plain name.
bool plainRelPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/' || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view el = p.substr(start, end - start);
    if (el.empty() || el == "." || el == "..") return false;
    start = end + 1;
  }
  return true;
}

mode_t keptPermissions(uint32_t mode) {
  // Set-id bits are not restored: the devserver's files all belong to the user running it.
  return static_cast<mode_t>(mode) & 01777;
}

struct timespec toTimespec(const sync::BackupTime& t) {
  struct timespec ts;
  ts.tv_sec = sync::unixSeconds(t);
  ts.tv_nsec = t.nanos;
  return ts;
}

class RestoreTransfer : public ChannelHandler, public Backups::Job {
 public:
  RestoreTransfer(Backups& owner, VmPlace vm, std::shared_ptr<Channel> ch)
      : owner_(owner), vm_(std::move(vm)), ch_(std::move(ch)) {}

  void onMessage(bool text, std::string data) override {
    if (text || data.empty()) return;
    std::lock_guard l(mu_);
    if (eof_ || aborted_) return;
    queued_ += data.size();
    queue_.push_back(std::move(data));
    // Beyond a little, nothing more is handed over until the worker has taken this in; the
    // server holds what arrives meanwhile (up to its own bound). So the tail that is left when
    // the close arrives is small.
    if (!readPaused_ && queued_ >= kQueueLimit) {
      readPaused_ = true;
      ch_->setReadPaused(true);
    }
    cv_.notify_all();
  }

  // The answer must reach the client before the reply to its close frame, which the server
  // sends once this returns: so the worker's last steps (the tail of the stream, the checks, the
  // swap) are waited for here, against this channel's usual rule of never blocking its strand.
  // They are short, as everything before the tail has been taken in already; a worker that
  // still has not come to the swap after kFinishLimit is stopped and the restore refused, so
  // the strand is never held for long.
  void onClosed(uint16_t code, std::string) override {
    std::unique_lock l(mu_);
    if (code != 1000) {
      aborted_ = true;
      cv_.notify_all();
      return;
    }
    eof_ = true;
    cv_.notify_all();
    cv_.wait_for(l, kFinishLimit, [&] { return verdict_ || aborted_ || committing_; });
    if (committing_) cv_.wait(l, [&] { return verdict_; });
    std::string answer;
    if (verdict_) {
      answer = result_ ? R"({"success":false,"error":)" + jsonString(result_.message()) + "}" : R"({"success":true})";
    } else if (!aborted_) {
      aborted_ = true;
      cv_.notify_all();
      answer = R"({"success":false,"error":"the restore did not finish in time; nothing was changed"})";
    } else {
      return;
    }
    l.unlock();
    ch_->sendText(answer);
  }

  void abort() override {
    std::lock_guard l(mu_);
    aborted_ = true;
    cv_.notify_all();
  }

  void run() override {
    std::string staging = vm_.dir + "/.restore-XXXXXX";
    std::vector<char> tmpl(staging.begin(), staging.end());
    tmpl.push_back('\0');
    Error result;
    if (!::mkdtemp(tmpl.data())) {
      result = osError("mkdir", staging, errno);
      staging.clear();
    } else {
      staging = tmpl.data();
      result = unpack(staging);
    }
    // Whatever went wrong, the rest of the stream is taken in and dropped, so the client can
    // finish sending and hear why.
    std::string sink(kCopyBuffer, '\0');
    while (result && pull(sink.data(), sink.size()).value_or(0) > 0) {
    }
    std::string removeAfter = staging;
    bool aborted;
    {
      std::lock_guard l(mu_);
      aborted = aborted_;
      // From here the swap goes ahead; the network side waits for it rather than give up.
      if (!result && !aborted) committing_ = true;
      cv_.notify_all();
    }
    if (!result && !aborted) {
      auto old = swapIn(staging);
      if (!old) result = old.error();
      else removeAfter = *old;
    }
    // The folder set aside is no longer the ovra's: the next job may start while it goes.
    owner_.release(vm_.id);
    {
      std::lock_guard l(mu_);
      verdict_ = true;
      result_ = result;
      cv_.notify_all();
    }
    if (!removeAfter.empty()) (void)removeTree(removeAfter);
  }

 private:
  // Up to `cap` bytes of the stream; 0 at its end (the client's normal closure).
  Result<size_t> pull(char* buf, size_t cap) {
    std::unique_lock l(mu_);
    while (queue_.empty() && !eof_ && !aborted_) {
      if (readPaused_) {
        readPaused_ = false;
        ch_->setReadPaused(false);
      }
      cv_.wait(l);
    }
    if (aborted_) return fail(Error::New("the stream ended without a normal closure"));
    if (queue_.empty()) return size_t{0};
    std::string& front = queue_.front();
    const size_t n = std::min(cap, front.size() - offset_);
    std::memcpy(buf, front.data() + offset_, n);
    offset_ += n;
    queued_ -= n;
    if (offset_ == front.size()) {
      queue_.pop_front();
      offset_ = 0;
    }
    return n;
  }

  Error pullFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = pull(buf + got, n - got);
      if (!r) return r.error();
      if (*r == 0) return Error::New("the backup ends early");
      got += *r;
    }
    return {};
  }

  struct Listed {
    const sync::backupFileEntry* entry;
    bool seen = false;
  };

  Result<sync::backupManifest> readManifest() {
    char prefix[4];
    if (Error e = pullFull(prefix, 4)) return fail(e);
    const auto* u = reinterpret_cast<const unsigned char*>(prefix);
    const uint32_t len = (static_cast<uint32_t>(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
    if (len == 0) return fail(Error::New("manifest length is zero"));
    if (len > sync::kMaxManifestSize) return fail(newError("manifest too large: {} bytes (max 100MB)", len));
    std::string data;
    while (data.size() < len) {
      const size_t old = data.size();
      data.resize(std::min<size_t>(len, old + 1024 * 1024));
      if (Error e = pullFull(data.data() + old, data.size() - old)) return fail(e);
    }
    if (data[0] != '{') return fail(Error::New("manifest does not appear to be JSON"));
    auto m = sync::parseBackupManifest(data);
    if (!m) return fail(wrap("parse manifest JSON", m.error()));
    return m;
  }

  Error unpack(const std::string& staging) {
    auto m = readManifest();
    if (!m) return wrap("invalid backup: read manifest", m.error());
    std::map<std::string, Listed> listed;
    if (m->Files) {
      for (const auto& f : *m->Files) {
        if (!plainRelPath(f.Path)) return newError("invalid backup: manifest lists the unsafe path {}", quote(f.Path));
        if (!listed.emplace(f.Path, Listed{&f}).second) {
          return newError("invalid backup: manifest lists {} twice", quote(f.Path));
        }
      }
    }

    sync::GzipReader gz([this](char* b, size_t cap) { return pull(b, cap); });
    if (Error e = gz.open()) return wrap("invalid backup: open gzip", e);
    struct ReadCtx {
      sync::GzipReader* gz;
      std::unique_ptr<char[]> buf{new char[kCopyBuffer]};
      Error err;
    } ctx{&gz};
    auto readCb = [](struct archive* a, void* p, const void** out) -> la_ssize_t {
      auto* c = static_cast<ReadCtx*>(p);
      auto n = c->gz->read(c->buf.get(), kCopyBuffer);
      if (!n) {
        c->err = n.error();
        archive_set_error(a, EIO, "%s", n.error().message().c_str());
        return -1;
      }
      *out = c->buf.get();
      return static_cast<la_ssize_t>(*n);
    };
    std::unique_ptr<struct archive, ArchiveReadDeleter> a(archive_read_new());
    if (!a) return Error::New("archive_read_new failed");
    // Plain tar only: the stream's sender gets no say in which decoders run on its bytes.
    archive_read_support_format_tar(a.get());
    archive_read_set_options(a.get(), "hdrcharset=BINARY");
    if (archive_read_open(a.get(), &ctx, nullptr, readCb, nullptr) != ARCHIVE_OK) {
      return wrap("invalid backup: read archive", archiveError(a.get(), ctx.err));
    }

    size_t seen = 0;
    std::vector<std::pair<std::string, const sync::backupFileEntry*>> dirs;
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    while (true) {
      struct archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return wrap("invalid backup: read archive", archiveError(a.get(), ctx.err));
      const char* rawName = archive_entry_pathname(entry);
      std::string name = rawName ? rawName : "";
      const auto type = archive_entry_filetype(entry);
      if (type == AE_IFDIR && name.size() > 1 && name.back() == '/') name.pop_back();
      if (!plainRelPath(name)) return newError("invalid backup: unsafe path {}", quote(name));
      auto it = listed.find(name);
      if (it == listed.end()) return newError("invalid backup: {} is not in the manifest", quote(name));
      if (it->second.seen) return newError("invalid backup: {} appears twice", quote(name));
      it->second.seen = true;
      ++seen;
      const sync::backupFileEntry& want = *it->second.entry;
      const bool hardlink = archive_entry_hardlink(entry) != nullptr;
      const bool isFile = type == AE_IFREG && !hardlink;
      const bool isLink = type == AE_IFLNK && !hardlink;
      const bool kindMatches = want.IsDir ? type == AE_IFDIR && !hardlink
                                          : (isFile && S_ISREG(want.Mode)) || (isLink && S_ISLNK(want.Mode));
      if (!kindMatches) return newError("invalid backup: {} is not what the manifest says", quote(name));

      auto parent = sync::openParentBeneath(staging, name, true, 0700);
      if (!parent) return errorf("restore {}: {}", name, parent.error());
      const int dirFd = parent->dir.get();
      const char* base = parent->name.c_str();
      if (want.IsDir) {
        if (::mkdirat(dirFd, base, 0700) != 0) return errorf("restore {}: {}", name, osError("mkdir", name, errno));
        dirs.emplace_back(name, &want);
      } else if (isFile) {
        if (archive_entry_size(entry) != want.Size) {
          return newError("invalid backup: {} has a different size than the manifest says", quote(name));
        }
        Fd f(::openat(dirFd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f) return errorf("restore {}: {}", name, osError("create", name, errno));
        int64_t written = 0;
        while (true) {
          const la_ssize_t n = archive_read_data(a.get(), buf.get(), kCopyBuffer);
          if (n == 0) break;
          if (n < 0) return wrap("invalid backup: read archive", archiveError(a.get(), ctx.err));
          if (Error e = writeAllFd(f.get(), std::string_view(buf.get(), static_cast<size_t>(n)), name)) {
            return errorf("restore {}: {}", name, e);
          }
          written += n;
        }
        if (written != want.Size) return newError("invalid backup: {} is cut short", quote(name));
        if (::fchmod(f.get(), keptPermissions(want.Mode)) != 0) {
          return errorf("restore {}: {}", name, osError("chmod", name, errno));
        }
        // Times are kept where the file system can hold them.
        const struct timespec times[2] = {toTimespec(want.ModTime), toTimespec(want.ModTime)};
        (void)::futimens(f.get(), times);
      } else {
        const char* target = archive_entry_symlink(entry);
        const std::string t = target ? target : "";
        if (static_cast<int64_t>(t.size()) != want.Size) {
          return newError("invalid backup: {} has a different size than the manifest says", quote(name));
        }
        // A link is only ever created, never followed: every later entry is reached one
        // element at a time without following links.
        if (::symlinkat(t.c_str(), dirFd, base) != 0) return errorf("restore {}: {}", name, osError("symlink", name, errno));
        const struct timespec times[2] = {toTimespec(want.ModTime), toTimespec(want.ModTime)};
        (void)::utimensat(dirFd, base, times, AT_SYMLINK_NOFOLLOW);
      }
    }
    // The rest of the stream must decode too: the trailer's checksum and length are checked
    // only at the end of each member.
    while (true) {
      auto n = gz.read(buf.get(), kCopyBuffer);
      if (!n) return wrap("invalid backup", n.error());
      if (*n == 0) break;
    }
    if (seen != listed.size()) {
      for (const auto& [path, l] : listed) {
        if (!l.seen) return newError("invalid backup: {} is in the manifest but not in the stream", quote(path));
      }
    }
    // Folders get their own permissions and times last, deepest first, once nothing more is
    // written into them.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      auto parent = sync::openParentBeneath(staging, it->first, false, 0700);
      if (!parent) return errorf("restore {}: {}", it->first, parent.error());
      Fd d(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!d) return errorf("restore {}: {}", it->first, osError("open", it->first, errno));
      if (::fchmod(d.get(), keptPermissions(it->second->Mode)) != 0) {
        return errorf("restore {}: {}", it->first, osError("chmod", it->first, errno));
      }
      const struct timespec times[2] = {toTimespec(it->second->ModTime), toTimespec(it->second->ModTime)};
      (void)::futimens(d.get(), times);
    }
    return {};
  }

  // Puts the unpacked folder in the ovra's place; returns where the old content now is.
  Result<std::string> swapIn(const std::string& staging) {
    struct stat st;
    if (::stat(vm_.root.c_str(), &st) == 0) (void)::chmod(staging.c_str(), st.st_mode & 07777);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, vm_.root.c_str(), RENAME_EXCHANGE) == 0) return staging;
    if (errno != EINVAL && errno != ENOSYS) return fail(errorf("swap in the restored folder: {}", osError("rename", vm_.root, errno)));
    // Without an atomic exchange the old folder steps aside first; a failure in between puts
    // it back.
    std::string aside = vm_.dir + "/.replaced-" + randomHex(8);
    if (::rename(vm_.root.c_str(), aside.c_str()) != 0) return fail(osError("rename", vm_.root, errno));
    if (::rename(staging.c_str(), vm_.root.c_str()) != 0) {
      const int err = errno;
      (void)::rename(aside.c_str(), vm_.root.c_str());
      return fail(osError("rename", staging, err));
    }
    (void)removeTree(staging);
    return aside;
  }

  Backups& owner_;
  VmPlace vm_;
  std::shared_ptr<Channel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  size_t offset_ = 0;
  bool readPaused_ = false;
  bool eof_ = false;
  bool aborted_ = false;
  bool committing_ = false;
  bool verdict_ = false;
  Error result_;
};

// Answers a request that cannot start with its error, then ends the channel.
class Refusal : public ChannelHandler {
 public:
  Refusal(std::shared_ptr<Channel> ch, std::string message) : ch_(std::move(ch)) {
    ch_->sendText(std::move(message));
    ch_->close(1000, "");
  }
  void onMessage(bool, std::string) override {}
  void onClosed(uint16_t, std::string) override {}

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace

Backups::Backups(Service& service) : service_(service) {}

Backups::~Backups() { shutdown(); }

bool Backups::claim(const std::string& vmId) {
  std::lock_guard l(mu_);
  return busy_.insert(vmId).second;
}

void Backups::release(const std::string& vmId) {
  std::lock_guard l(mu_);
  busy_.erase(vmId);
}

bool Backups::start(std::shared_ptr<Job> job) {
  std::lock_guard l(mu_);
  if (shuttingDown_) return false;
  // Threads that are done are joined here, so they never pile up.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  Worker w;
  w.job = job;
  w.done = done;
  w.thread = std::thread([job, done] {
    job->run();
    *done = true;
  });
  workers_.push_back(std::move(w));
  return true;
}

void Backups::shutdown() {
  std::vector<Worker> workers;
  {
    std::lock_guard l(mu_);
    shuttingDown_ = true;
    workers.swap(workers_);
  }
  for (auto& w : workers) w.job->abort();
  for (auto& w : workers) w.thread.join();
}

Terminals::RequestFactory Backups::backupRequest() {
  return [this](const std::string& vmId, const ojson& init, std::shared_ptr<Channel> ch) -> std::shared_ptr<ChannelHandler> {
    std::string snapshot;
    if (init.contains("backup_snapshot")) {
      if (!init["backup_snapshot"].is_string()) return std::make_shared<Refusal>(ch, errorMessage("invalid backup_snapshot"));
      snapshot = init["backup_snapshot"].get<std::string>();
    }
    auto t = std::make_shared<BackupTransfer>(*this, vmId, snapshot, ch);
    if (!start(t)) return std::make_shared<Refusal>(ch, errorMessage("the service is shutting down"));
    return t;
  };
}

Terminals::RequestFactory Backups::restoreRequest() {
  return [this](const std::string& vmId, const ojson&, std::shared_ptr<Channel> ch) -> std::shared_ptr<ChannelHandler> {
    auto refuse = [&](std::string_view text) {
      return std::make_shared<Refusal>(ch, R"({"success":false,"error":)" + jsonString(text) + "}");
    };
    auto vm = service_.findVm(vmId);
    if (!vm) return refuse(fmt::format("ovra {} not found", vmId));
    if (!claim(vmId)) return refuse(fmt::format("ovra {} is busy with another backup or restore", vmId));
    auto t = std::make_shared<RestoreTransfer>(*this, *vm, ch);
    if (!start(t)) {
      release(vmId);
      return refuse("the service is shutting down");
    }
    return t;
  };
}

}  // namespace ovra::devserver
