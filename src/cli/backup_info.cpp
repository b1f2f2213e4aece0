/*
 * Reads a backup file offline and prints one of three things: a report of its manifest, the
 * manifest re-encoded as JSON, or the snapshot stream that follows it. The file starts with a
 * 4-byte big-endian length and that many bytes of JSON manifest. readBackupManifest consumes
 * exactly those bytes. outputRawStream skips them and copies the rest, through a gzip decoder when
 * the remaining bytes start with the gzip magic. backupInfoTo opens the file, picks the mode from
 * the config and sends every result to one descriptor, and backupInfo points that descriptor at
 * standard output.
 */
#include "cli/backup_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/os.h"
#include "cli/output.h"
#include "sync/gzip.h"
#include "sync/safe_fs.h"

namespace ovra::cli {

namespace {

// Chunk size for both skipping the manifest and copying the stream; outputRawStream allocates one
// heap buffer of this size per call.
constexpr size_t kCopyBuffer = 256 * 1024;

// Fills buf completely: sync::ErrEOF when the file ended before the first byte,
// sync::ErrUnexpectedEOF when it ended after some.
Error readFull(int fd, char* buf, size_t n, const std::string& name) {
  size_t got = 0;
  while (got < n) {
    // Short reads are normal for pipes and after signals, so the loop keeps asking for what is
    // left, and EINTR retries without counting anything.
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return osError("read", name, errno);
    }
    // The EOF kind reflects only this call's own progress, so callers that read in several pieces
    // must turn a later EOF into unexpected EOF themselves, as readBackupManifest does.
    if (r == 0) return got == 0 ? sync::ErrEOF : sync::ErrUnexpectedEOF;
    got += static_cast<size_t>(r);
  }
  return {};
}

Error writeAll(const OutputFile& out, std::string_view data) { return ovra::writeAll(out.fd, data, out.name); }

uint32_t bigEndian32(const char* b) {
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  // The bytes go through unsigned char so that a high byte such as 0xFF is not sign-extended into
  // the upper bits.
  return (static_cast<uint32_t>(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
}

// Owns one descriptor and closes it when the scope ends, so every early return in backupInfoTo
// releases the file; a negative value is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Builds the human report: header lines from the manifest and the on-disk size, then one line per
// entry when files is set. A null dataset list prints as an empty field.
std::string report(const sync::backupManifest& m, int64_t fileSize, bool files) {
  std::string datasets;
  if (m.Datasets) {
    for (size_t i = 0; i < m.Datasets->size(); ++i) {
      if (i) datasets += ", ";
      datasets += (*m.Datasets)[i];
    }
  }
  std::string out = fmt::format(
      "Snapshot: {}\nCreated: {}\nPool: {}\nDatasets: {}\nTotal files: {}\nTotal size: {}\n"
      "Backup file size: {} (compressed)\n",
      m.Snapshot, sync::formatRFC3339(m.CreatedAt, false), m.Pool, datasets, formatNumber(m.TotalFiles),
      formatSize(m.TotalSize), formatSize(fileSize));
  if (!files) return out;
  out += "\nFiles:\n";
  // A sorted copy: the manifest keeps its own order.
  std::vector<const sync::backupFileEntry*> sorted;
  if (m.Files) {
    for (const auto& f : *m.Files) sorted.push_back(&f);
  }
  // Plain byte comparison of paths, so "B<&>" sorts before "a"; the sort is stable, so entries
  // with equal paths keep their manifest order.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Path < b->Path; });
  for (const auto* f : sorted) {
    // Directories get a trailing slash and no size.
    if (f->IsDir) out += fmt::format("  {}/\n", f->Path);
    else out += fmt::format("  {} ({})\n", f->Path, formatSize(f->Size));
  }
  return out;
}

}  // namespace

std::string formatNumber(int64_t n) {
  std::string s = std::to_string(n);
  // Every value below 1000 returns unchanged, negatives included, so -5000 gets no comma.
  if (n < 1000) return s;
  std::string out;
  // Groups are counted from the right, so the leading group holds the leftover digits. For
  // example, 1234567 has 7 digits and a lead of 1, giving "1", then ",234" and ",567"; a length
  // divisible by three leads with a full group.
  const size_t lead = s.size() % 3 == 0 ? 3 : s.size() % 3;
  out.append(s, 0, lead);
  for (size_t i = lead; i < s.size(); i += 3) {
    out.push_back(',');
    out.append(s, i, 3);
  }
  return out;
}

Result<sync::backupManifest> readBackupManifest(int fd, const std::string& name) {
  char prefix[4];
  if (Error e = readFull(fd, prefix, sizeof prefix, name)) return fail(wrap("read length prefix", e));
  const uint32_t length = bigEndian32(prefix);
  // Zero is refused here, while outputRawStream treats the same length as no manifest.
  if (length == 0) return fail(Error::New("manifest length is zero"));
  if (length > sync::kMaxManifestSize) return fail(newError("manifest too large: {} bytes (max 100MB)", length));
  // Grown as it arrives, so a short file that announces a large manifest costs no more memory
  // than it holds.
  std::string data;
  while (data.size() < length) {
    const size_t old = data.size();
    // Each step is at least 64 KiB and otherwise as large as what is already held, so the buffer
    // roughly doubles: a 200000-byte manifest is read in steps of 65536, 65536 and 68928.
    const size_t step = std::min<size_t>(length - old, std::max<size_t>(old, 64 * 1024));
    data.resize(old + step);
    if (Error e = readFull(fd, data.data() + old, step, name)) {
      // readFull saw only this step, so an EOF after earlier steps still means a cut manifest;
      // with nothing read yet it stays EOF.
      if (e == sync::ErrEOF && old > 0) e = sync::ErrUnexpectedEOF;
      return fail(wrap("read manifest data", e));
    }
  }
  // Indexing is safe because length is at least 1, and only this first byte is checked before the
  // full JSON parse.
  if (data[0] != '{') return fail(Error::New("manifest does not appear to be JSON"));
  auto m = sync::parseBackupManifest(data);
  if (!m) return fail(wrap("parse manifest JSON", m.error()));
  return m;
}

Error outputRawStream(int fd, const std::string& name, const OutputFile& out) {
  char prefix[4];
  if (Error e = readFull(fd, prefix, sizeof prefix, name)) return wrap("read manifest length", e);
  const uint32_t length = bigEndian32(prefix);
  off_t start = 0;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  // One below the report's limit on purpose: a length of exactly the limit counts as no
  // manifest here. A bare gzip stream lands on this side too, as 1F 8B 08 reads as far more.
  if (length >= 1 && length < sync::kMaxManifestSize) {
    uint32_t left = length;
    while (left > 0) {
      // The manifest is skipped by reading rather than seeking, so a length that claims more bytes
      // than the file has ends in an EOF error.
      auto n = readSome(fd, buf.get(), std::min<size_t>(left, kCopyBuffer), name);
      if (!n) return wrap("skip manifest", n.error());
      if (*n == 0) return wrap("skip manifest", sync::ErrEOF);
      left -= static_cast<uint32_t>(*n);
    }
    start = 4 + static_cast<off_t>(length);
  } else if (::lseek(fd, 0, SEEK_SET) < 0) {
    return wrap("seek", osError("seek", name, errno));
  }

  char magic[2];
  // Peek at two bytes; a single remaining byte cannot be gzip and falls through to the raw copy.
  auto got = readSome(fd, magic, sizeof magic, name);
  if (!got) return wrap("read magic", got.error());
  if (*got == 0) return wrap("read magic", sync::ErrEOF);
  // Seek back to the stream's start so that whichever reader is chosen sees the peeked bytes
  // again.
  if (::lseek(fd, start, SEEK_SET) < 0) return wrap("seek back", osError("seek", name, errno));

  if (*got == 2 && static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b) {
    sync::GzipReader gz([fd, &name](char* b, size_t cap) { return readSome(fd, b, cap, name); });
    if (Error e = gz.open()) return wrap("open gzip", e);
    while (true) {
      auto n = gz.read(buf.get(), kCopyBuffer);
      // Decoder errors are returned unwrapped, after everything decoded so far has already been
      // written.
      if (!n) return n.error();
      if (*n == 0) return {};
      if (Error e = writeAll(out, std::string_view(buf.get(), *n))) return e;
    }
  }
  while (true) {
    auto n = readSome(fd, buf.get(), kCopyBuffer, name);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error e = writeAll(out, std::string_view(buf.get(), *n))) return e;
  }
}

Error backupInfoTo(const BackupInfoConfig& cfg, const OutputFile& out) {
  if (cfg.File.empty()) return Error::New("backup file path is required");
  const int raw = ::open(cfg.File.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return wrap("open file", osError("open", cfg.File, errno));
  Fd file(raw);
  // Stream mode skips the stat and ignores the Json and Files flags.
  if (cfg.Stream) return outputRawStream(file.get(), cfg.File, out);

  struct stat st;
  // The size is taken from the whole file, manifest included, for the report's last header line.
  if (::fstat(file.get(), &st) != 0) return wrap("stat file", osError("stat", cfg.File, errno));
  auto m = readBackupManifest(file.get(), cfg.File);
  // Every manifest failure gets the advice about files without a manifest appended.
  if (!m) {
    return errorf(
        "read manifest: {}\n\nThis backup file may have been created before manifest support was added.\n"
        "Use 'zstreamdump' to inspect the raw ZFS stream.",
        m.error());
  }
  if (cfg.Json) return writeAll(out, sync::encodeBackupManifest(*m, "  "));
  return writeAll(out, report(*m, st.st_size, cfg.Files));
}

Error backupInfo(BackupInfoConfig* cfg) {
  // Everything goes straight to the descriptor; nothing may wait in stdio's buffer ahead of it.
  std::fflush(stdout);
  return backupInfoTo(*cfg, OutputFile{STDOUT_FILENO, "/dev/stdout"});
}

}  // namespace ovra::cli
