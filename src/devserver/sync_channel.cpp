#include "devserver/sync_channel.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sync/chunker.h"
#include "sync/delta.h"
#include "sync/manifest.h"
#include "sync/paths.h"
#include "sync/safe_fs.h"
#include "sync/tar.h"
#include "sync/wire_json.h"

namespace ovra::devserver {

namespace {

using Clock = std::chrono::steady_clock;

// The worker's queue of incoming messages: above the high mark the channel stops reading, below
// the low mark it reads again.
constexpr size_t kInboxHigh = 4 << 20;
constexpr size_t kInboxLow = 1 << 20;
// Pieces of the tar stream of a download.
constexpr size_t kTarPiece = 32768;

constexpr std::string_view kExit = R"({"type":"exit"})";

bool isEof(const std::string& text) {
  ojson j = ojson::parse(text, nullptr, false);
  return j.is_object() && j.contains("type") && j["type"].is_string() && j["type"] == "eof";
}


// "user:group", "user", ":group"; names or numbers.
struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool set = false;
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Owner> parseOwner(const std::string& spec) {
  Owner o;
  if (spec.empty()) return o;
  const size_t colon = spec.find(':');
  const std::string user = spec.substr(0, colon);
  const std::string group = colon == std::string::npos ? "" : spec.substr(colon + 1);
  if (user.empty() && group.empty()) return fail(newError("invalid owner: {}", spec));
  std::vector<char> buf(16384);
  if (allDigits(user)) {
    o.uid = static_cast<uid_t>(std::stoul(user));
  } else if (!user.empty()) {
    struct passwd pw, *res = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
      return fail(newError("invalid owner {}: unknown user {}", spec, user));
    }
    o.uid = res->pw_uid;
  }
  if (allDigits(group)) {
    o.gid = static_cast<gid_t>(std::stoul(group));
  } else if (!group.empty()) {
    struct group gr, *res = nullptr;
    if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res) {
      return fail(newError("invalid owner {}: unknown group {}", spec, group));
    }
    o.gid = res->gr_gid;
  }
  o.set = true;
  return o;
}

// Replaces `from` where it stands as a whole path prefix (not followed by more digits).
std::string replacePrefix(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    const size_t end = pos + from.size();
    if (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      pos = end;
      continue;
    }
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// The folder a sync works on, below the ovra's folder. Once open it is held by descriptor and the
// engine is handed /proc/self/fd/<n> as its base: every operation then starts from exactly this
// folder, whatever is renamed or replaced by links meanwhile, and the engine's own walk below it
// follows no link.
class SyncDir {
 public:
  SyncDir(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

  // Checks the path against the ovra's folder. A relative path starts at the ovra's home folder,
  // which is its root; an absolute one is placed below the root too.
  Error resolve() {
    sync::Contained c;
    if (!sync::containPath(root_, path_, c)) return newError("invalid sync path: {}", path_);
    rel_ = c.rel;
    return {};
  }

  // Opens the folder; with `create` makes it (and missing parents) first. Without `create` a
  // missing folder is no error: exists() then says false.
  Error open(bool create) {
    if (fd_) return {};
    if (rel_ == ".") {
      int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return osError("open", "~", errno);
      fd_ = Fd(fd);
      return {};
    }
    auto parent = sync::openParentBeneath(root_, rel_, create, 0755);
    if (!parent) {
      if (!create && isError(parent.error(), ErrNotExist)) return {};
      return errorf("sync path {}: {}", path_, parent.error());
    }
    const int dirFd = parent->dir.get();
    const char* name = parent->name.c_str();
    if (create) {
      if (::mkdirat(dirFd, name, 0755) == 0) {
        created_ = true;
      } else if (errno != EEXIST) {
        return errorf("sync path {}: {}", path_, osError("mkdir", display(), errno));
      }
    }
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && !create) return {};
      struct stat st;
      if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return newError("sync path {} is a symbolic link", path_);
        if (!S_ISDIR(st.st_mode)) return newError("sync path {} is not a directory", path_);
      }
      return errorf("sync path {}: {}", path_, osError("open", display(), err));
    }
    fd_ = Fd(fd);
    return {};
  }

  bool exists() const { return static_cast<bool>(fd_); }
  bool created() const { return created_; }
  int fd() const { return fd_.get(); }
  std::string base() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }
  const std::string& path() const { return path_; }

  // A message for the client: the folder as the client named it, not as the service reaches it.
  std::string scrub(std::string msg) const {
    if (fd_) msg = replacePrefix(std::move(msg), base(), display());
    return replacePrefix(std::move(msg), root_, "~");
  }

 private:
  std::string display() const { return rel_ == "." ? std::string("~") : "~/" + rel_; }

  std::string root_;
  std::string path_;
  std::string rel_;
  Fd fd_;
  bool created_ = false;
};

// Gives a file that now stands at `rel` below the folder to the owner, without following a link.
Error chownBeneath(const SyncDir& dir, const std::string& rel, const Owner& o) {
  sync::Contained c;
  if (!sync::containPath(dir.base(), rel, c)) return newError("invalid path: {}", rel);
  auto parent = sync::openParentBeneath(dir.base(), c.rel, false, 0755);
  if (!parent) return parent.error();
  if (::fchownat(parent->dir.get(), parent->name.c_str(), o.uid, o.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return osError("chown", c.target, errno);
  }
  return {};
}

// A delta that rebuilds the client's copy unchanged: every chunk copied in place.
sync::Bytes keepDelta(const sync::FileChunkChecksums& sums) {
  sync::Bytes d;
  d.reserve(sums.Chunks.size() * 13);
  for (const auto& c : sums.Chunks) sync::appendCopyOp(d, c.Offset, c.Size);
  return d;
}

// A client with --delete takes a binary message for the delete list when its length prefix
// fills it exactly; a piece of the tar stream must never look like that.
bool framesItself(std::string_view piece) {
  if (piece.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const uint64_t n = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
  return n != 0 && piece.size() == n + 4;
}

Result<std::vector<std::string>> parsePlan(std::string_view payload) {
  ojson j = ojson::parse(payload, nullptr, false);
  if (!j.is_object()) return fail(Error::New("not a JSON object"));
  std::vector<std::string> files;
  if (!j.contains("files") || j["files"].is_null()) return files;
  if (!j["files"].is_array()) return fail(Error::New("\"files\" must be a list of paths"));
  for (const auto& f : j["files"]) {
    if (!f.is_string()) return fail(Error::New("\"files\" must be a list of paths"));
    files.push_back(f.get<std::string>());
  }
  return files;
}

class SyncSession : public ChannelHandler, public std::enable_shared_from_this<SyncSession> {
 public:
  SyncSession(std::shared_ptr<Channel> ch, std::string root, SyncOptions opts,
              std::shared_ptr<SyncChannels::Registry> reg)
      : ch_(std::move(ch)), root_(std::move(root)), opts_(opts), reg_(std::move(reg)) {}

  void start();
  // The service is shutting down: every wait ends as if the client had gone.
  void stop() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  void onMessage(bool text, std::string data) override {
    std::lock_guard lk(mu_);
    if (done_) return;
    inboxBytes_ += data.size();
    inbox_.push_back(Item{text, std::move(data)});
    if (!paused_ && inboxBytes_ > kInboxHigh) {
      paused_ = true;
      ch_->setReadPaused(true);
    }
    cv_.notify_all();
  }

  void onClosed(uint16_t, std::string) override { stop(); }

  void onDrained() override {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  struct Item {
    bool text = false;
    std::string data;
  };
  enum class Got { Message, Ended, TimedOut };

  // The next message from the client; Ended once the channel is gone and every message that came
  // before that was taken.
  Got next(Item& out, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !inbox_.empty() || ended_; };
    if (deadline) {
      if (!cv_.wait_until(lk, *deadline, ready)) return Got::TimedOut;
    } else {
      cv_.wait(lk, ready);
    }
    if (inbox_.empty()) return Got::Ended;
    out = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= out.data.size();
    if (paused_ && inboxBytes_ < kInboxLow) {
      paused_ = false;
      ch_->setReadPaused(false);
    }
    return Got::Message;
  }

  // Queues a message once the send queue has room, so a slow client holds the packer back
  // instead of the whole stream piling up here.
  Error sendFlow(bool text, std::string msg) {
    {
      std::unique_lock lk(mu_);
      while (!ended_ && ch_->pendingBytes() > kChannelHighWater) {
        cv_.wait_for(lk, std::chrono::milliseconds(100));
      }
      if (ended_) return ErrGone;
    }
    if (text) {
      ch_->sendText(std::move(msg));
    } else {
      ch_->sendBinary(std::move(msg));
    }
    return {};
  }

  bool gone() {
    std::lock_guard lk(mu_);
    return ended_;
  }

  void run();
  Error serve();
  Error upload(const SyncInit& in, SyncDir& dir, const Owner& owner);
  Error download(const SyncInit& in, SyncDir& dir);

  static const Error ErrGone;

  std::shared_ptr<Channel> ch_;
  std::string root_;
  SyncOptions opts_;
  std::shared_ptr<SyncChannels::Registry> reg_;
  std::optional<SyncDir> dir_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> inbox_;
  size_t inboxBytes_ = 0;
  bool paused_ = false;
  bool ended_ = false;  // the client went away, or the service is stopping
  bool done_ = false;   // the worker finished; later messages are dropped
};

const Error SyncSession::ErrGone = Error::New("the connection ended");

}  // namespace

Result<SyncInit> parseSyncInit(bool text, const std::string& data) {
  ojson j = text ? ojson::parse(data, nullptr, false) : ojson();
  if (!j.is_object()) return fail(Error::New("the first message must be a JSON object"));
  SyncInit in;
  auto str = [&](const char* key, std::string& out) -> Error {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return newError("{} must be a string", key);
    out = j[key].get<std::string>();
    return {};
  };
  std::string direction;
  if (Error e = str("sync_path", in.path)) return fail(e);
  if (Error e = str("sync_direction", direction)) return fail(e);
  if (Error e = str("sync_owner", in.owner)) return fail(e);
  if (j.contains("sync_delete") && !j["sync_delete"].is_null()) {
    if (!j["sync_delete"].is_boolean()) return fail(Error::New("sync_delete must be true or false"));
    in.del = j["sync_delete"].get<bool>();
  }
  if (direction == "upload") {
    in.upload = true;
  } else if (direction != "download") {
    return fail(newError("invalid sync_direction: {} (want upload or download)", direction));
  }
  if (in.path.find('\0') != std::string::npos) return fail(Error::New("invalid sync_path"));
  return in;
}

struct SyncChannels::Registry {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  bool stopping = false;
  std::vector<std::weak_ptr<SyncSession>> sessions;
};

namespace {

void SyncSession::start() {
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void SyncSession::run() {
  Error e;
  try {
    e = serve();
  } catch (const std::exception& ex) {
    e = newError("sync failed: {}", ex.what());
  }
  if (e && !isError(e, ErrGone)) {
    ch_->close(1011, dir_ ? dir_->scrub(e.message()) : e.message());
  }
  {
    std::lock_guard lk(mu_);
    done_ = true;
    inbox_.clear();
    inboxBytes_ = 0;
    // The client's closing handshake must still be read.
    if (paused_) {
      paused_ = false;
      ch_->setReadPaused(false);
    }
  }
  dir_.reset();
  auto reg = reg_;
  std::lock_guard lk(reg->mu);
  --reg->running;
  reg->cv.notify_all();
}

Error SyncSession::serve() {
  Item first;
  if (next(first) != Got::Message) return {};
  auto in = parseSyncInit(first.text, first.data);
  if (!in) return in.error();
  auto owner = parseOwner(in->owner);
  if (in->upload && !in->owner.empty()) {
    // Refused before anything is read or written, so nothing lands with the wrong owner.
    if (!opts_.mayChown) {
      return newError("cannot set owner {}: ovra-devserver is not running as root", in->owner);
    }
    if (!owner) return owner.error();
  }
  dir_.emplace(root_, in->path);
  if (Error e = dir_->resolve()) return e;
  if (in->upload) return upload(*in, *dir_, in->owner.empty() ? Owner{} : *owner);
  return download(*in, *dir_);
}

Error SyncSession::upload(const SyncInit& in, SyncDir& dir, const Owner& owner) {
  if (Error e = dir.open(false)) return e;
  {
    sync::Manifest mine;
    if (dir.exists()) {
      auto m = sync::BuildManifest(dir.base());
      if (!m) return wrap("build manifest", m.error());
      mine = std::move(*m);
    }
    ch_->sendBinary(sync::EncodeLengthPrefixed(sync::toJson(mine)));
  }

  Item it;
  // A dry run ends here with the client's close, as does a client that gave up.
  if (next(it) != Got::Message) return {};
  bool planned = false;
  if (!it.text) {
    planned = true;
    auto payload = sync::DecodeLengthPrefixed(it.data);
    if (!payload) return wrap("delta plan", payload.error());
    auto plan = parsePlan(*payload);
    if (!plan) return wrap("delta plan", plan.error());
    it = Item{};
    // The checksums of the next file go out before the delta of this one is awaited, so the
    // client's work on one file overlaps the chunking of the next.
    auto sendSums = [&](const std::string& p) -> Error {
      auto sums = sync::ChunkFileBeneath(dir.base(), p);
      if (!sums) return errorf("checksums for {}: {}", p, sums.error());
      sums->Path = p;
      ch_->sendBinary(sync::EncodeLengthPrefixed(sync::toJson(*sums)));
      return {};
    };
    if (!plan->empty() && !dir.exists()) return newError("sync path {} does not exist", in.path);
    if (!plan->empty()) {
      if (Error e = sendSums(plan->front())) return e;
    }
    for (size_t i = 0; i < plan->size(); ++i) {
      const std::string& p = (*plan)[i];
      if (i + 1 < plan->size()) {
        if (Error e = sendSums((*plan)[i + 1])) return e;
      }
      Item d;
      if (next(d) != Got::Message) return {};
      if (d.text) return newError("expected the delta for {}, got a text message", p);
      auto delta = sync::DecodeLengthPrefixed(d.data);
      if (!delta) return errorf("delta for {}: {}", p, delta.error());
      if (Error e = sync::ApplyDeltaBeneath(dir.base(), p, *delta)) {
        return errorf("apply delta for {}: {}", p, e);
      }
      if (owner.set) {
        if (Error e = chownBeneath(dir, p, owner)) return errorf("set owner of {}: {}", p, e);
      }
    }
    if (next(it) != Got::Message) return {};
  }

  // Whole files until the end-of-data message. Each file takes its name only once complete, so a
  // connection that breaks off leaves no part of a file behind.
  while (!(it.text && isEof(it.data))) {
    if (it.text) {
      if (next(it) != Got::Message) return {};
      continue;
    }
    if (Error e = dir.open(true)) return e;
    if (dir.created() && owner.set && ::fchown(dir.fd(), owner.uid, owner.gid) != 0) {
      return errorf("set owner of {}: {}", in.path, osError("chown", in.path, errno));
    }
    std::string current = std::move(it.data);
    std::string_view rest = current;
    bool sawEof = false, lost = false;
    sync::ByteReader reader = [&](char* buf, size_t cap) -> Result<size_t> {
      while (rest.empty()) {
        if (sawEof) return size_t{0};
        Item m;
        if (next(m) != Got::Message) {
          lost = true;
          return fail(ErrGone);
        }
        if (m.text) {
          if (isEof(m.data)) sawEof = true;
          continue;
        }
        current = std::move(m.data);
        rest = current;
      }
      const size_t n = std::min(cap, rest.size());
      std::memcpy(buf, rest.data(), n);
      rest.remove_prefix(n);
      return n;
    };
    sync::UnpackOptions opts;
    opts.atomic = true;
    if (owner.set) {
      opts.finished = [&owner](int fd, const std::string& target) -> Error {
        if (::fchown(fd, owner.uid, owner.gid) != 0) return osError("chown", target, errno);
        return {};
      };
    }
    Error e = sync::UnpackFiles(reader, dir.base(), opts);
    if (lost) return {};
    if (e) return wrap("unpack", e);
    // Whatever follows the archive's end marker, up to the end-of-data message, is not ours.
    while (!sawEof) {
      Item m;
      if (next(m) != Got::Message) return {};
      if (m.text && isEof(m.data)) sawEof = true;
    }
    it = Item{true, R"({"type":"eof"})"};
  }

  if (in.del && planned) {
    Item list;
    const Got g = next(list, Clock::now() + opts_.deleteListWait);
    if (g == Got::Ended) return {};
    if (g == Got::Message && !list.text) {
      auto paths = sync::parsePathList(list.data);
      if (!paths) return wrap("delete list", paths.error());
      if (dir.exists()) {
        if (Error e = sync::DeleteFiles(dir.base(), *paths)) return wrap("delete", e);
      }
    }
  }
  ch_->sendText(std::string(kExit));
  return {};
}

Error SyncSession::download(const SyncInit& in, SyncDir& dir) {
  if (Error e = dir.open(false)) return e;
  // An empty answer for a folder that is not there would make a client with --delete empty its
  // own copy.
  if (!dir.exists()) return newError("sync path {} does not exist", in.path);

  sync::DiffResult diff;
  std::unordered_map<std::string, int64_t> clientSizes;
  {
    Item it;
    if (next(it) != Got::Message) return {};
    if (it.text) return Error::New("expected the manifest, got a text message");
    auto payload = sync::DecodeLengthPrefixed(it.data);
    if (!payload) return wrap("manifest", payload.error());
    auto theirs = sync::parseManifest(*payload);
    if (!theirs) return wrap("manifest", theirs.error());
    it = Item{};
    auto mine = sync::BuildManifest(dir.base());
    if (!mine) return wrap("build manifest", mine.error());
    diff = sync::DiffWithDelta(*mine, *theirs, sync::DeltaThreshold);
    for (const auto& p : diff.deltaNeeded) clientSizes[p] = 0;
    for (const auto& e : theirs->Entries) {
      if (auto s = clientSizes.find(e.Path); s != clientSizes.end()) s->second = e.Size;
    }
  }
  ch_->sendBinary(sync::EncodeLengthPrefixed("{\"type\":\"delta_plan\",\"files\":" +
                                             sync::toJson(diff.deltaNeeded) + "}"));

  std::vector<std::string> whole = std::move(diff.smallNeeded);
  for (size_t i = 0; i < diff.deltaNeeded.size(); ++i) {
    const std::string& p = diff.deltaNeeded[i];
    std::optional<Clock::time_point> deadline;
    if (i == 0) {
      const auto chunking = std::chrono::milliseconds(
          static_cast<int64_t>(1000.0 * static_cast<double>(clientSizes[p]) /
                               static_cast<double>(std::max<size_t>(opts_.clientChunkRate, 1))));
      deadline = Clock::now() + opts_.checksumsWait + chunking;
    }
    Item it;
    const Got g = next(it, deadline);
    if (g == Got::TimedOut) break;  // a dry run: it reads on without sending checksums
    if (g == Got::Ended) return {};
    if (it.text) return newError("expected the checksums of {}, got a text message", p);
    auto payload = sync::DecodeLengthPrefixed(it.data);
    if (!payload) return errorf("checksums for {}: {}", p, payload.error());
    auto sums = sync::parseFileChunkChecksums(*payload);
    if (!sums) return errorf("checksums for {}: {}", p, sums.error());
    it = Item{};
    auto delta = sync::ComputeDelta(sync::joinPath(dir.base(), p), *sums);
    if (!delta) return errorf("delta for {}: {}", p, delta.error());
    if (delta->size() + 4 > kSyncMessageLimit) {
      // Too big for one message: the client keeps its copy as it is and receives the file whole
      // in the tar stream instead.
      *delta = keepDelta(*sums);
      whole.push_back(p);
    }
    sync::FrameInPlace(*delta);
    if (Error e = sendFlow(false, std::move(*delta))) return e;
  }

  if (!whole.empty()) {
    Error sendErr;
    sync::PieceWriter pieces(kTarPiece, [&](std::string_view piece) -> Error {
      Error e;
      if (framesItself(piece)) {
        e = sendFlow(false, std::string(piece.substr(0, piece.size() - 1)));
        if (!e) e = sendFlow(false, std::string(piece.substr(piece.size() - 1)));
      } else {
        e = sendFlow(false, std::string(piece));
      }
      if (e) sendErr = e;
      return e;
    });
    Error e = sync::PackFiles(pieces.writer(), dir.base(), whole);
    if (!e) e = pieces.finish();
    if (sendErr) return sendErr;
    if (e) return wrap("pack files", e);
  }
  if (in.del && !diff.deleted.empty()) {
    if (Error e = sendFlow(false, sync::EncodeLengthPrefixed(sync::toJson(diff.deleted)))) return e;
  }
  if (Error e = sendFlow(true, std::string(kExit))) return e;
  return {};
}

}  // namespace

SyncOptions defaultSyncOptions() {
  SyncOptions o;
  o.mayChown = ::geteuid() == 0;
  return o;
}

SyncChannels::SyncChannels(Service& service, SyncOptions opts)
    : service_(service), opts_(opts), registry_(std::make_shared<Registry>()) {}

SyncChannels::~SyncChannels() { shutdown(); }

ChannelFactory SyncChannels::channelFactory() {
  return [this](const std::string& vmId, std::shared_ptr<Channel> ch) -> std::shared_ptr<ChannelHandler> {
    auto vm = service_.findVm(vmId);
    if (!vm) return nullptr;
    auto s = std::make_shared<SyncSession>(std::move(ch), vm->root, opts_, registry_);
    {
      std::lock_guard lk(registry_->mu);
      if (registry_->stopping) return nullptr;
      ++registry_->running;
      auto& list = registry_->sessions;
      list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                 list.end());
      list.push_back(s);
    }
    s->start();
    return s;
  };
}

bool SyncChannels::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(registry_->mu);
  return registry_->cv.wait_for(lk, limit, [&] { return registry_->running == 0; });
}

void SyncChannels::shutdown() {
  std::vector<std::shared_ptr<SyncSession>> live;
  std::unique_lock lk(registry_->mu);
  registry_->stopping = true;
  for (auto& w : registry_->sessions) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  lk.unlock();
  for (auto& s : live) s->stop();
  live.clear();
  lk.lock();
  // A worker in the middle of hashing or writing one file finishes that first.
  registry_->cv.wait_for(lk, std::chrono::seconds(30), [&] { return registry_->running == 0; });
}

}  // namespace ovra::devserver
