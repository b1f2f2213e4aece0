/*
 * Implements `ovra sync` over a WebSocket channel to the service. syncVM decides the direction
 * from which argument carries "vm:" and calls syncUpload or syncDownload. Both open the channel
 * with a JSON init message, exchange length-prefixed manifests, delta plans, chunk checksums and
 * deltas, then stream a tar archive and end on an exit message or a normal close. SyncChannel
 * drops the connection on every early return, so only a finished exchange closes it normally.
 * PieceSender overlaps tar packing with sending on upload, and Spool holds a download's tar stream
 * until the end is confirmed.
 */
#include "cli/sync.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "cli/output.h"
#include "client/api.h"
#include "client/config.h"
#include "client/ws_channel.h"
#include "sync/delta.h"
#include "sync/manifest.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"
#include "sync/tar.h"
#include "sync/wire_json.h"

namespace ovra::cli {

const std::string_view kSyncUsage =
    "usage: ovra sync [--vm <id>] <src> <dst>\n"
    "\n"
    "  Use vm: prefix to indicate the VM side:\n"
    "    sync ./local vm:          Upload ./local to VM ~/local\n"
    "    sync ./local vm:path      Upload ./local to VM path\n"
    "    sync vm:path ./local      Download VM path to ./local";

namespace {

// Largest message accepted from the service: bounds the manifest, each checksums record and each
// delta.
constexpr std::size_t kSyncReadLimit = 67108864;
// Pieces of the tar stream on upload.
constexpr std::size_t kTarPiece = 32768;

// Reads a big-endian 32-bit length from the first four bytes; for example, the bytes 00 00 01 00
// give 256. Callers check that at least four bytes are present.
uint32_t getU32(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string deltaPlanJson(const std::vector<std::string>& files) {
  return "{\"type\":\"delta_plan\",\"files\":" + sync::toJson(files) + "}";
}

const char* jsonKind(const nlohmann::json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// The "files" of a delta plan; null or absent is none. Its "type" is not compared with
// "delta_plan", only required to be text when present.
Result<std::vector<std::string>> parseDeltaPlanFiles(std::string_view payload) {
  // Parsed without exceptions, so a syntax fault shows up as a discarded value.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded()) {
    // The engine's reader words a syntax fault the way the rest of the sync messages do.
    auto e = sync::parsePathList(payload);
    // If the path-list reader accepts text the JSON parser refused, a generic "invalid JSON" is
    // returned instead.
    return fail(e ? Error::New("invalid JSON") : e.error());
  }
  std::vector<std::string> out;
  if (j.is_null()) return out;
  // The error wording names the JSON kind found, the same way for the object, its type and its
  // files.
  if (!j.is_object()) return fail(newError("json: cannot unmarshal {} into value of type DeltaPlan", jsonKind(j)));
  if (auto t = j.find("type"); t != j.end() && !t->is_string() && !t->is_null()) {
    return fail(newError("json: cannot unmarshal {} into field type of type string", jsonKind(*t)));
  }
  auto f = j.find("files");
  if (f == j.end() || f->is_null()) return out;
  if (!f->is_array()) return fail(newError("json: cannot unmarshal {} into field files of type []string", jsonKind(*f)));
  for (const auto& v : *f) {
    if (!v.is_string()) return fail(newError("json: cannot unmarshal {} into field files of type string", jsonKind(v)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Every way out but a finished exchange drops the channel at once, without a closing handshake,
// so the service sees the connection end rather than a normal closure.
class SyncChannel {
 public:
  explicit SyncChannel(std::unique_ptr<client::Channel> ch) : ch_(std::move(ch)) {}
  ~SyncChannel() {
    // Only closeNormally sets closed_, so every other way out drops the connection.
    if (!closed_) ch_->drop();
  }
  client::Channel& operator*() { return *ch_; }
  client::Channel* operator->() { return ch_.get(); }
  void closeNormally(std::string_view reason) {
    closed_ = true;
    (void)ch_->close(client::kCloseNormal, reason);
  }

 private:
  std::unique_ptr<client::Channel> ch_;
  bool closed_ = false;
};

// Sends binary messages from a thread of its own, a few ahead of the producer, so reading the
// files and writing to the connection overlap. Messages leave in the order they were pushed.
class PieceSender {
 public:
  // thread_ is declared last, so the queue, lock and flags are built before loop() starts running
  // on the new thread.
  explicit PieceSender(client::Channel& ch) : ch_(ch), thread_([this] { loop(); }) {}
  ~PieceSender() { (void)finish(); }

  // Waits while enough pieces are queued; the first send error once sending failed.
  Error push(std::string_view piece) {
    std::unique_lock lk(mu_);
    // Blocks while kAhead (8) pieces are waiting, which with 32 KiB pieces bounds the queue at 256
    // KiB; a send error releases the wait at once.
    cv_.wait(lk, [&] { return queue_.size() < kAhead || err_; });
    if (err_) return err_;
    queue_.emplace_back(piece);
    cv_.notify_all();
    return {};
  }

  // Waits until every queued piece is sent; the first send error, if any.
  Error finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void loop() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || done_; });
        // Reached with an empty queue only once done_ is set, so every piece pushed before finish
        // is still sent.
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        // Wakes a push that is waiting for room.
        cv_.notify_all();
      }
      if (Error e = ch_.sendBinary(piece)) {
        std::lock_guard lk(mu_);
        err_ = e;
        // Clearing the queue and storing the error makes every later push fail with it, so the
        // producer stops.
        queue_.clear();
        cv_.notify_all();
        return;
      }
    }
  }

  static constexpr size_t kAhead = 8;
  client::Channel& ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool done_ = false;
  Error err_;
  std::thread thread_;
};

Result<std::unique_ptr<SyncChannel>> openChannel(const std::string& vmID, const std::string& init) {
  auto url = client::buildSyncWSURL(client::apiURL(), vmID);
  if (!url) return fail(wrap("build WebSocket URL", url.error()));
  client::ChannelOptions opts;
  // Copies the dial header, when there is one, onto the sync channel.
  if (auto d = client::wsDialOptions(client::DialOptions{}); d && d->header) opts.header = *d->header;
  opts.readLimit = kSyncReadLimit;
  auto ch = client::Channel::dial(*url, opts);
  if (!ch) return fail(wrap("connect", ch.error()));
  auto sc = std::make_unique<SyncChannel>(std::move(*ch));
  // The init message is the first thing sent on the channel.
  if (Error e = (*sc)->sendText(init)) return fail(wrap("send init", e));
  return sc;
}

// Sizes of the local entries by path; a path listed twice counts with its later entry.
std::unordered_map<std::string_view, int64_t> sizesOf(const sync::Manifest& m) {
  std::unordered_map<std::string_view, int64_t> sizes;
  sizes.reserve(m.Entries.size());
  // Keys are views into the manifest's paths, so the manifest must outlive the map.
  for (const auto& e : m.Entries) sizes[e.Path] = e.Size;
  return sizes;
}

Error syncUpload(const std::string& vmID, const std::string& localPath,
                 const std::string& remotePath, bool del, bool dryRun, bool verbose,
                 const std::string& owner) {
  sync::FileInfo st;
  if (int err = sync::statPath(localPath, true, st)) {
    return wrap("local path", osError("stat", localPath, err));
  }
  if (!st.isDir()) return newError("local path must be a directory: {}", localPath);
  auto local = sync::BuildManifest(localPath);
  if (!local) return wrap("build local manifest", local.error());

  auto ch = openChannel(vmID, syncInitMessage(remotePath, "upload", owner, del));
  if (!ch) return ch.error();
  SyncChannel& sc = **ch;

  sync::DiffResult diff;
  {
    auto msg = sc->read();
    if (!msg) return wrap("read remote manifest", msg.error());
    if (msg->kind == client::MessageKind::Text) {
      return Error::New("expected binary message for manifest, got text");
    }
    const std::string_view data = msg->data;
    if (data.size() < 4) return Error::New("manifest response too short");
    const uint64_t n = getU32(data);
    // n is widened to 64 bits, so n + 4 cannot wrap for any length.
    if (data.size() < n + 4) return Error::New("manifest response truncated");
    auto remote = sync::parseManifest(data.substr(4, n));
    if (!remote) return wrap("unmarshal remote manifest", remote.error());
    // The remote manifest is dropped at the end of this block; only the diff is kept. The diff
    // splits the needed files into those sent whole in the tar and those sent as deltas.
    diff = sync::DiffWithDelta(*local, *remote, sync::DeltaThreshold);
  }
  const auto sizes = sizesOf(*local);
  auto sizeOf = [&](const std::string& p) {
    auto it = sizes.find(p);
    return it == sizes.end() ? int64_t{0} : it->second;
  };
  int64_t total = 0;
  for (const auto& p : diff.smallNeeded) total += sizeOf(p);
  for (const auto& p : diff.deltaNeeded) total += sizeOf(p);
  const size_t files = diff.smallNeeded.size() + diff.deltaNeeded.size();
  outf("Files to transfer: {} ({})\n", files, formatBytes(total));
  if (!diff.deltaNeeded.empty()) outf("  Delta transfer:  {} files\n", diff.deltaNeeded.size());
  if (del) outf("Files to delete:   {}\n", diff.deleted.size());
  if (verbose) {
    for (const auto& p : diff.smallNeeded) outf("  + {} ({})\n", escapeControls(p), formatBytes(sizeOf(p)));
    for (const auto& p : diff.deltaNeeded) outf("  \u0394 {} ({}, delta)\n", escapeControls(p), formatBytes(sizeOf(p)));
    if (del) {
      for (const auto& p : diff.deleted) outf("  - {}\n", escapeControls(p));
    }
  }
  std::fflush(stdout);

  if (dryRun) {
    out("Dry run - no files transferred\n");
    sc.closeNormally("dry run");
    return {};
  }

  // With nothing to send and, under --delete, nothing to remove, only eof goes out, and the
  // service's exit is awaited before the normal close.
  if (files == 0 && !(del && !diff.deleted.empty())) {
    out("Already up to date\n");
    std::fflush(stdout);
    (void)sc->sendText(R"({"type":"eof"})");
    if (Error e = waitForExit(*sc)) return e;
    sc.closeNormally("done");
    return {};
  }

  // The plan goes first, so the service knows which files it will send checksums for, in this
  // order.
  if (Error e = sc->sendBinary(sync::EncodeLengthPrefixed(deltaPlanJson(diff.deltaNeeded)))) {
    return wrap("send delta plan", e);
  }
  int64_t deltaBytes = 0;
  for (const auto& p : diff.deltaNeeded) {
    sync::FileChunkChecksums sums;
    {
      // One checksums message is read for each planned file, in plan order.
      auto m = sc->read();
      if (!m) return errorf("read checksums for {}: {}", p, m.error());
      auto payload = sync::DecodeLengthPrefixed(m->data);
      if (!payload) return errorf("decode checksums for {}: {}", p, payload.error());
      auto parsed = sync::parseFileChunkChecksums(*payload);
      if (!parsed) return errorf("unmarshal checksums for {}: {}", p, parsed.error());
      sums = std::move(*parsed);
    }
    auto delta = sync::ComputeDelta(sync::joinPath(localPath, p), sums);
    if (!delta) return errorf("compute delta for {}: {}", p, delta.error());
    // Releases the checksums before the delta is sent.
    sums = sync::FileChunkChecksums();
    // Measured before framing, so the reported delta bytes leave the frame out.
    const auto deltaSize = static_cast<int64_t>(delta->size());
    sync::FrameInPlace(*delta);
    if (Error e = sc->sendBinary(*delta)) return errorf("send delta for {}: {}", p, e);
    if (verbose) {
      outf("  \u0394 {}: {} delta for {} file\n", escapeControls(p), formatBytes(deltaSize), formatBytes(sizeOf(p)));
      std::fflush(stdout);
    }
    deltaBytes += deltaSize;
  }

  if (!diff.smallNeeded.empty()) {
    // Each piece goes out as it is packed: the archive is never held whole.
    PieceSender sender(*sc);
    sync::PieceWriter pieces(kTarPiece, [&](std::string_view piece) { return sender.push(piece); });
    Error e = sync::PackFiles(pieces.writer(), localPath, diff.smallNeeded);
    if (!e) e = pieces.finish();
    // A failed send makes push fail, which makes packing fail too, so the send error is reported
    // first as the cause.
    if (Error sendErr = sender.finish()) return wrap("send tar chunk", sendErr);
    if (e) return wrap("pack files", e);
  }
  // eof ends the tar stream; the delete list, if any, follows it.
  if (Error e = sc->sendText(R"({"type":"eof"})")) return wrap("send EOF", e);
  if (del && !diff.deleted.empty()) {
    if (Error e = sc->sendBinary(sync::toJson(diff.deleted))) return wrap("send delete list", e);
  }
  if (Error e = waitForExit(*sc)) return e;

  outf("Upload complete: {} files transferred", files);
  if (!diff.deltaNeeded.empty()) {
    outf(" ({} via delta, {} transferred)", diff.deltaNeeded.size(), formatBytes(deltaBytes));
  }
  out("\n");
  if (del && !diff.deleted.empty()) outf("Deleted {} remote files\n", diff.deleted.size());
  std::fflush(stdout);
  sc.closeNormally("done");
  return {};
}

// The tar stream of a download, kept in a file of the destination that has no name (so it is gone
// on every way out, a crash included) until the service has confirmed the end of the exchange.
class Spool {
 public:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}

  Error write(std::string_view data) {
    // The scratch file is created only on the first write, so a download with no tar data leaves
    // none behind.
    if (!fd_) {
      if (Error e = open()) return e;
    }
    size_ += data.size();
    return writeAll(fd_.get(), data, display());
  }
  uint64_t size() const { return size_; }

  // Extracts what was received below the destination.
  Error unpack() {
    // Rewinds the spool so unpacking reads the stream from its first byte.
    if (sync::seekTo(fd_.get(), 0, false) != 0) return osError("seek", display(), errno);
    const int fd = fd_.get();
    const std::string shown = display();
    sync::ByteReader r = [fd, shown](char* buf, size_t cap) { return readSome(fd, buf, cap, shown); };
    sync::UnpackOptions opts;
    // Unpacks each file atomically.
    opts.atomic = true;
    return sync::UnpackFiles(r, dir_, opts);
  }

 private:
  std::string display() const { return sync::joinPath(dir_, "(download spool)"); }

  Error open() {
    int fd = sync::openScratch(dir_);
    if (fd < 0) return osError("create spool in", dir_, errno);
    fd_ = Fd(fd);
    return {};
  }

  std::string dir_;
  Fd fd_;
  uint64_t size_ = 0;
};

Error syncDownload(const std::string& vmID, const std::string& localPath,
                   const std::string& remotePath, bool del, bool dryRun, bool verbose) {
  // The destination must exist before its manifest can be built and before the spool can be
  // created in it.
  if (Error e = mkdirAll(localPath, 0755)) return wrap("create local dir", e);
  std::string manifestJson;
  {
    auto local = sync::BuildManifest(localPath);
    if (!local) return wrap("build local manifest", local.error());
    manifestJson = sync::toJson(*local);
  }

  auto ch = openChannel(vmID, syncInitMessage(remotePath, "download", "", del));
  if (!ch) return ch.error();
  SyncChannel& sc = **ch;
  if (Error e = sc->sendBinary(sync::EncodeLengthPrefixed(manifestJson))) return wrap("send manifest", e);
  // The manifest text is freed once it has been sent.
  manifestJson = std::string();
  if (dryRun) {
    out("Dry run - waiting for file list from VM...\n");
    std::fflush(stdout);
  }

  std::vector<std::string> plan;
  {
    auto m = sc->read();
    if (!m) return wrap("read delta plan", m.error());
    auto payload = sync::DecodeLengthPrefixed(m->data);
    if (!payload) return wrap("decode delta plan", payload.error());
    auto files = parseDeltaPlanFiles(*payload);
    if (!files) return wrap("unmarshal delta plan", files.error());
    plan = std::move(*files);
  }

  if (dryRun && !plan.empty()) {
    outf("Would delta-transfer {} files\n", plan.size());
    if (verbose) {
      for (const auto& p : plan) outf("  \u0394 {}\n", escapeControls(p));
    }
    std::fflush(stdout);
  }

  int64_t deltaBytes = 0;
  if (!dryRun) {
    for (const auto& p : plan) {
      sync::Contained c;
      // Refuses plan paths that leave the destination or name the destination itself (rel ".").
      if (!sync::containPath(localPath, p, c) || c.rel == ".") {
        return newError("invalid delta path: {}", p);
      }
      auto sums = sync::ChunkFileBeneath(localPath, p);
      if (!sums) return errorf("chunk old file {}: {}", p, sums.error());
      sums->Path = p;
      if (Error e = sc->sendBinary(sync::EncodeLengthPrefixed(sync::toJson(*sums)))) {
        return errorf("send checksums for {}: {}", p, e);
      }
      // The chunk list is freed while waiting for the delta.
      sums->Chunks.clear();
      auto m = sc->read();
      if (!m) return errorf("read delta for {}: {}", p, m.error());
      auto delta = sync::DecodeLengthPrefixed(m->data);
      if (!delta) return errorf("decode delta for {}: {}", p, delta.error());
      // Never through a link: a folder link on the way is refused, a final link replaced.
      if (Error e = sync::ApplyDeltaBeneath(localPath, p, *delta)) {
        return errorf("apply delta for {}: {}", p, e);
      }
      if (verbose) {
        outf("  \u0394 {}: received {} delta\n", escapeControls(p), formatBytes(static_cast<int64_t>(delta->size())));
        std::fflush(stdout);
      }
      deltaBytes += static_cast<int64_t>(delta->size());
    }
  }

  // Nothing is extracted or deleted unless the service confirms the end: a stream cut short
  // would otherwise pass for the whole tree.
  Spool spool(localPath);
  uint64_t dryBytes = 0;
  std::vector<std::string> deleteList;
  for (;;) {
    auto m = sc->read();
    // A normal close counts as the end, as an exit message does; any other failed read aborts
    // before anything is unpacked.
    if (!m) {
      auto st = sc->closeStatus();
      if (st && st->code == client::kCloseNormal) break;
      return wrap("receive files", m.error());
    }
    if (m->kind == client::MessageKind::Text) {
      if (isExitMessage(m->data)) break;
      // Text other than exit is skipped.
      continue;
    }
    if (del && isDeleteList(m->data)) {
      auto paths = sync::parsePathList(std::string_view(m->data).substr(4));
      // isDeleteList has already parsed this payload successfully, so the result holds a value.
      deleteList = std::move(*paths);
      continue;
    }
    if (dryRun) {
      dryBytes += m->data.size();
      continue;
    }
    if (Error e = spool.write(m->data)) return wrap("receive files", e);
  }

  if (dryRun) {
    outf("Would receive {} of data\n", formatBytes(static_cast<int64_t>(dryBytes)));
    if (del && !deleteList.empty()) {
      outf("Would delete {} local files\n", deleteList.size());
      if (verbose) {
        for (const auto& p : deleteList) outf("  - {}\n", escapeControls(p));
      }
    }
    std::fflush(stdout);
    sc.closeNormally("dry run");
    return {};
  }

  // Whether tar data arrived is judged by the spooled byte count alone.
  const bool tarReceived = spool.size() > 0;
  if (tarReceived) {
    // Unpacking comes before deleting, so both run only after the end was confirmed.
    if (Error e = spool.unpack()) return wrap("unpack", e);
  }
  if (del && !deleteList.empty()) {
    if (Error e = sync::DeleteFiles(localPath, deleteList)) return wrap("delete", e);
  }
  out("Download complete");
  // With neither delta files nor tar data, the tree counts as already up to date.
  if (!plan.empty() || tarReceived) {
    out(": files transferred");
    if (!plan.empty()) outf(" ({} via delta, {} received)", plan.size(), formatBytes(deltaBytes));
  } else {
    out(": already up to date");
  }
  out("\n");
  if (del && !deleteList.empty()) outf("Deleted {} local files\n", deleteList.size());
  std::fflush(stdout);
  sc.closeNormally("done");
  return {};
}

}  // namespace

std::string localBaseName(std::string_view localPath) {
  if (kPathSeparator == '/') return sync::baseName(localPath);
  // Windows: "\\" separates elements as "/" does, and a drive's "C:" stands before the first.
  std::string p(localPath);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  // Only a letter followed by ':' counts as a drive. For example, "C:\\work\\proj" becomes
  // "/work/proj", giving "proj", and a bare "C:" becomes ".".
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.erase(0, 2);
    if (p.empty()) p = ".";
  }
  return sync::baseName(p);
}

std::string syncInitMessage(std::string_view path, std::string_view direction,
                            std::string_view owner, bool del) {
  // For example, path "x", direction "upload", no owner and del set give
  // {"sync_path":"x","sync_direction":"upload","sync_delete":true}.
  std::string out = "{\"sync_path\":";
  appendJsonString(out, path);
  out += ",\"sync_direction\":";
  appendJsonString(out, direction);
  if (!owner.empty()) {
    out += ",\"sync_owner\":";
    appendJsonString(out, owner);
  }
  if (del) out += ",\"sync_delete\":true";
  out += '}';
  return out;
}

bool isExitMessage(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || type->get<std::string>() != "exit") return false;
  auto code = j.find("code");
  // A missing or null code counts as an exit.
  if (code == j.end() || code->is_null()) return true;
  // An unsigned code counts only within the uint32 range, so 4294967296 is not an exit.
  if (code->is_number_unsigned()) return code->get<uint64_t>() <= UINT32_MAX;
  if (code->is_number_integer()) return false;  // negative
  return false;  // a fraction, a string, anything else
}

bool isDeleteList(std::string_view msg) {
  if (msg.size() < 4) return false;
  const uint64_t n = getU32(msg);
  // The prefix must be non-zero and match the rest of the message exactly, so a tar piece that
  // happens to start with such bytes is less likely to pass.
  if (n == 0 || msg.size() != n + 4) return false;
  const std::string_view payload = msg.substr(4);
  const size_t first = payload.find_first_not_of(" \t\r\n");
  // The payload must open with '[' after any blank space and then parse as a path list.
  if (first == std::string_view::npos || payload[first] != '[') return false;
  return static_cast<bool>(sync::parsePathList(payload));
}

// Binary messages and non-exit text are skipped; a normal close counts as the exit.
Error waitForExit(client::Channel& ch) {
  for (;;) {
    auto m = ch.read();
    if (!m) {
      auto st = ch.closeStatus();
      if (st && st->code == client::kCloseNormal) return {};
      return wrap("wait for exit", m.error());
    }
    if (m->kind == client::MessageKind::Text && isExitMessage(m->data)) return {};
  }
}

Error syncVM(SyncConfig* cfg) {
  // A missing side returns the usage text as the error.
  if (cfg->Src.empty() || cfg->Dst.empty()) return Error::New(std::string(kSyncUsage));
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  // Only the "vm:" prefix marks the VM side, and exactly one side may carry it.
  const bool srcRemote = cfg->Src.starts_with("vm:");
  const bool dstRemote = cfg->Dst.starts_with("vm:");
  if (srcRemote && dstRemote) return Error::New("both src and dst cannot be on the VM");
  if (!srcRemote && !dstRemote) return Error::New("one of src or dst must use the vm: prefix");
  if (dstRemote) {
    const std::string& localPath = cfg->Src;
    std::string remotePath = cfg->Dst.substr(3);
    // "sync ./proj vm:" uploads to "proj", the last element of the local path.
    if (remotePath.empty()) remotePath = localBaseName(localPath);
    return syncUpload(*id, localPath, remotePath, cfg->Delete, cfg->DryRun, cfg->Verbose,
                      cfg->Owner);
  }
  // The "vm:" prefix is stripped from Src to give the remote path.
  return syncDownload(*id, cfg->Dst, cfg->Src.substr(3), cfg->Delete, cfg->DryRun, cfg->Verbose);
}

}  // namespace ovra::cli
