#include "cli/backup.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/json_raw.h"
#include "base/text.h"
#include "cli/output.h"
#include "cli/terminal_channel.h"
#include "client/api.h"
#include "client/config.h"
#include "client/ws_channel.h"

namespace ovra::cli {

std::chrono::milliseconds restoreAnswerLimit = std::chrono::seconds(60);

std::optional<std::string> backupErrorText(std::string_view text) {
  auto j = json::parse(text);
  if (!j || j->kind != json::Kind::Object) return std::nullopt;
  const json::Value* err = j->find("error");
  if (err && err->kind == json::Kind::String && !err->str().empty()) return err->str();
  return std::nullopt;
}

std::optional<std::string> restoreFailure(std::string_view text) {
  auto j = json::parse(text);
  if (!j || j->kind != json::Kind::Object) return std::nullopt;
  bool success = false;
  std::string error;
  // Keys are matched without regard to case and the last one wins; a value of the wrong type
  // means the answer does not decode, and then it is no verdict.
  for (const auto& [k, v] : j->members) {
    if (k.size() == 7 && strncasecmp(k.c_str(), "success", 7) == 0) {
      if (v.kind == json::Kind::Bool) success = v.raw == "true";
      else if (v.kind != json::Kind::Null) return std::nullopt;
    } else if (k.size() == 5 && strncasecmp(k.c_str(), "error", 5) == 0) {
      if (v.kind == json::Kind::String) error = v.str();
      else if (v.kind != json::Kind::Null) return std::nullopt;
    }
  }
  if (success) return std::nullopt;
  return error;
}

std::string backupInitMessage(const std::string& snapshot) {
  std::string msg = R"({"backup":true)";
  if (!snapshot.empty()) msg += R"(,"backup_snapshot":)" + jsonString(snapshot);
  return msg + "}";
}

std::string restoreInitMessage() { return R"({"restore":true})"; }

namespace {

// The largest piece restore sends: the service reads messages of at most this size.
constexpr size_t kPiece = 32768;

class FileHandle {
 public:
  FileHandle(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FileHandle() { closeNow(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  // The error of close(2), which on some file systems is where a failed write shows up.
  int closeNow() {
    if (!owned_ || fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
  bool owned_;
};

double rateMBps(int64_t bytes, std::chrono::steady_clock::time_point start) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / secs / 1048576.0;
}

bool closedNormally(const client::Channel& ch, const Error& readErr) {
  if (!isError(readErr, client::ErrClosedByPeer)) return false;
  auto st = ch.closeStatus();
  return st && st->code == client::kCloseNormal;
}

}  // namespace

Error backupVM(BackupConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();

  const bool toStdout = cfg->Output.empty() || cfg->Output == "-";
  std::string name = "/dev/stdout";
  int fd = STDOUT_FILENO;
  if (!toStdout) {
    name = cfg->Output;
    // A backup holds a whole machine's data (keys, tokens): a new file is the owner's alone. A
    // file that exists keeps its permissions; it is emptied and rewritten.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return wrap("create output file", osError("open", name, errno));
  } else {
    std::fflush(stdout);
  }
  FileHandle out(fd, !toStdout);

  auto ch = dialTerminal(*id, "connect to VM");
  if (!ch) return ch.error();
  client::Channel& channel = **ch;
  // Every way out of the exchange ends it the same way.
  struct Closer {
    client::Channel& ch;
    ~Closer() { ch.close(client::kCloseNormal, "done"); }
  } closer{channel};

  if (Error e = channel.sendText(backupInitMessage(cfg->Snapshot))) return wrap("send init message", e);
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  while (true) {
    auto m = channel.read();
    if (!m) {
      if (!closedNormally(channel, m.error())) return wrap("read data", m.error());
      break;
    }
    if (m->kind == client::MessageKind::Binary) {
      if (Error e = writeAll(out.get(), m->data, name)) return wrap("write output", e);
      total += static_cast<int64_t>(m->data.size());
      continue;
    }
    if (auto err = backupErrorText(m->data)) return newError("backup failed: {}", *err);
  }
  if (!toStdout) {
    if (int e = out.closeNow()) return wrap("write output", osError("close", name, e));
    warnf("Backup complete: {} bytes ({:.2f} MB/s)\n", total, rateMBps(total, start));
  }
  return {};
}

Error restoreVM(RestoreConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();

  const bool fromStdin = cfg->Input.empty() || cfg->Input == "-";
  std::string name = "/dev/stdin";
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    name = cfg->Input;
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return wrap("open input file", osError("open", name, errno));
  }
  FileHandle in(fd, !fromStdin);

  auto ch = dialTerminal(*id, "connect to VM");
  if (!ch) return ch.error();
  client::Channel& channel = **ch;
  // The normal closure tells the service that all data has arrived; until it is sent on purpose,
  // leaving any other way must not look like it.
  bool ended = false;
  struct Ender {
    client::Channel& ch;
    bool& ended;
    ~Ender() {
      if (!ended) ch.drop();
    }
  } ender{channel, ended};

  if (Error e = channel.sendText(restoreInitMessage())) return wrap("send init message", e);
  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  while (true) {
    const ssize_t n = ::read(in.get(), buf.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // A cut-short input must not reach the service as a complete one.
      channel.close(client::kCloseInternalError, "read input failed");
      ended = true;
      return wrap("read input", osError("read", name, err));
    }
    if (n == 0) break;
    if (Error e = channel.sendBinary(std::string_view(buf.get(), static_cast<size_t>(n)))) {
      return wrap("send data", e);
    }
    total += n;
  }

  // The close frame ends only our sending; the service answers after it.
  ended = true;
  (void)channel.closeSend(client::kCloseNormal, "done");
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false, timedOut = false;
  std::thread watchdog([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, restoreAnswerLimit, [&] { return answered; })) {
      timedOut = true;
      channel.drop();
    }
  });
  auto m = channel.read();
  {
    std::lock_guard l(mu);
    answered = true;
  }
  cv.notify_all();
  watchdog.join();

  if (!m) {
    if (timedOut) {
      return newError("read response: no answer within {}",
                      formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(restoreAnswerLimit)));
    }
    if (!closedNormally(channel, m.error())) return wrap("read response", m.error());
  } else if (m->kind == client::MessageKind::Text) {
    if (auto err = restoreFailure(m->data)) return newError("restore failed: {}", *err);
  }
  warnf("Restore complete: {} bytes ({:.2f} MB/s)\n", total, rateMBps(total, start));
  return {};
}

}  // namespace ovra::cli
