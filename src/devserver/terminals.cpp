#include "devserver/terminals.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "base/quote.h"
#include "devserver/fsutil.h"
#include "devserver/open_url_filter.h"
#include "devserver/supervisor.h"

namespace ovra::devserver {

namespace {

constexpr size_t kMaxProcsPerVm = 64;
// How long a command whose client went away may take to end after its hang-up.
constexpr auto kHangUpGrace = std::chrono::seconds(2);

std::string signalName(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return fmt::format("signal {}", sig);
}

std::string controlJson(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

bool validTerm(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

unsigned dimension(const ojson& j, const char* key, unsigned fallback) {
  if (!j.contains(key) || !j[key].is_number_unsigned()) return fallback;
  uint64_t v = j[key].get<uint64_t>();
  if (v == 0 || v > 10000) return fallback;
  return static_cast<unsigned>(v);
}

}  // namespace

Result<ShellRequest> decodeShellRequest(const ojson& j, const std::vector<std::string>& handoffs) {
  ShellRequest r;
  if (j.contains("term") && j["term"].is_string() && validTerm(j["term"].get<std::string>())) {
    r.term = j["term"].get<std::string>();
  }
  r.cols = dimension(j, "cols", 80);
  r.rows = dimension(j, "rows", 24);
  auto boolean = [&](const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
  for (const auto& key : handoffs) {
    if (!boolean(key.c_str())) continue;
    r.kind = ShellRequest::Kind::Handoff;
    r.handoff = key;
    return r;
  }
  if (j.contains("command")) {
    if (!j["command"].is_string() || j["command"].get<std::string>().empty()) return fail(Error::New("command is required"));
    r.kind = ShellRequest::Kind::Exec;
    r.command = j["command"].get<std::string>();
    r.pty = boolean("pty");
    return r;
  }
  if (j.contains("type")) return fail(Error::New("unsupported request on the shell channel"));
  if (j.contains("session")) {
    if (!j["session"].is_string()) return fail(Error::New("invalid session name"));
    r.session = j["session"].get<std::string>();
    if (!r.session.empty() && !validName(r.session)) {
      return fail(newError("invalid session name {}", quote(r.session)));
    }
  }
  if (boolean("attach")) {
    if (r.session.empty()) return fail(Error::New("a session name is required to attach"));
    r.kind = ShellRequest::Kind::Attach;
    return r;
  }
  r.detach = boolean("detach");
  r.root = boolean("root");
  return r;
}

struct Proc : ChildSink, std::enable_shared_from_this<Proc> {
  Terminals* owner = nullptr;
  std::string vmId;
  std::string name;  // empty for a single command
  std::string command;
  std::string createdAt;
  bool detachable = false;
  std::shared_ptr<Child> child;
  OpenUrlFilter filter{""};
  std::vector<std::string> urls;

  std::mutex mu;
  std::shared_ptr<Channel> attached;
  std::string backlog;
  bool inputPaused = false;
  bool done = false;

  // Channel side.
  // False when the process has already ended.
  bool attach(std::shared_ptr<Channel> ch) {
    std::lock_guard lock(mu);
    if (done) return false;
    if (attached && attached != ch) attached->close(1000, "session attached elsewhere");
    for (size_t i = 0; i < backlog.size(); i += Terminals::kMaxChunk) {
      ch->sendBinary(backlog.substr(i, Terminals::kMaxChunk));
    }
    backlog.clear();
    attached = std::move(ch);
    return true;
  }
  void detach(const std::shared_ptr<Channel>& ch) {
    std::lock_guard lock(mu);
    if (attached == ch) attached.reset();
    inputPaused = false;
  }
  void write(std::string data) {
    std::lock_guard lock(mu);
    if (done) return;
    // Without a terminal an empty message marks the end of the input.
    if (data.empty()) {
      child->closeInput();
      return;
    }
    if (child->write(std::move(data)) && attached && !inputPaused) {
      inputPaused = true;
      attached->setReadPaused(true);
    }
  }

  // Process side (the I/O thread).
  void output(std::string_view data) override { deliver(filter.feed(data, urls)); }
  bool outputBlocked() override {
    std::lock_guard lock(mu);
    return attached && attached->pendingBytes() > kChannelHighWater;
  }
  void inputDrained() override {
    std::lock_guard lock(mu);
    if (!inputPaused) return;
    inputPaused = false;
    if (attached) attached->setReadPaused(false);
  }
  int idleMillis() override { return filter.holding() ? 30 : 250; }
  void idle() override {
    if (filter.holding()) deliver(filter.flush());
  }

  void deliver(std::string data) {
    std::lock_guard lock(mu);
    if (attached) {
      for (const std::string& u : urls) {
        ojson m;
        m["type"] = "open_url";
        m["url"] = u;
        attached->sendText(controlJson(m));
      }
      // Held-back bytes can make one delivery longer than a client reads in one message.
      for (size_t i = 0; i < data.size(); i += Terminals::kMaxChunk) {
        attached->sendBinary(data.substr(i, Terminals::kMaxChunk));
      }
    } else if (!data.empty()) {
      backlog += data;
      if (backlog.size() > Terminals::kBacklogLimit) backlog.erase(0, backlog.size() - Terminals::kBacklogLimit);
    }
    urls.clear();
  }

  void run();
};

void Proc::run() {
  int status = child->run(*this);
  deliver(filter.flush());

  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu);
    done = true;
    ch = std::move(attached);
  }
  // Gone from the session list before the client hears of the end, so a listing that follows
  // the exit message never shows the session.
  owner->unlist(shared_from_this());
  if (ch) {
    ojson m;
    if (WIFSIGNALED(status)) {
      m["type"] = "signal";
      m["name"] = signalName(WTERMSIG(status));
    } else {
      m["type"] = "exit";
      m["code"] = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    }
    ch->sendText(controlJson(m));
    ch->close(1000, "");
  }
  // Only once this thread is done with the channel may shutdown go on and tear the server down.
  ch.reset();
  owner->finished(shared_from_this());
}

namespace {

class ShellChannel : public ChannelHandler, public std::enable_shared_from_this<ShellChannel> {
 public:
  ShellChannel(Terminals& t, std::string vmId, std::shared_ptr<Channel> ch)
      : t_(t), vmId_(std::move(vmId)), ch_(std::move(ch)) {}

  void onMessage(bool text, std::string data) override {
    if (refused_) return;
    if (inner_) return inner_->onMessage(text, std::move(data));
    if (!started_) {
      started_ = true;
      init(text, data);
      return;
    }
    if (!proc_) return;
    if (!text) {
      proc_->write(std::move(data));
      return;
    }
    ojson j = ojson::parse(data, nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return;
    if (j["type"] == "resize") {
      unsigned cols = dimension(j, "cols", 0), rows = dimension(j, "rows", 0);
      if (cols && rows) proc_->child->resize(cols, rows);
    }
  }

  void onClosed(uint16_t code, std::string reason) override {
    if (auto inner = std::move(inner_)) return inner->onClosed(code, std::move(reason));
    if (!proc_) return;
    if (proc_->name.empty()) {
      // A command whose client has gone is hung up, as a terminal that goes away would be.
      proc_->detach(ch_);
      proc_->child->hangUp(kHangUpGrace);
    } else if (reason == "user kill" || !proc_->detachable) {
      proc_->child->signal(SIGKILL);
    } else {
      proc_->detach(ch_);
    }
    proc_.reset();
  }

  void onDrained() override {
    if (inner_) return inner_->onDrained();
    if (proc_) proc_->child->wake();
  }

 private:
  void refuse(std::string reason) {
    refused_ = true;
    ch_->close(1011, std::move(reason));
  }

  void init(bool text, const std::string& data) {
    ojson j = text ? ojson::parse(data, nullptr, false) : ojson();
    if (!j.is_object()) return refuse("the first message must be a JSON object");
    auto vm = t_.service().findVm(vmId_);
    if (!vm) return refuse(fmt::format("ovra {} not found", vmId_));
    if (vm->status != "running") return refuse(fmt::format("ovra {} is not running (status: {})", vmId_, vm->status));
    std::vector<std::string> handoffs;
    for (const auto& [key, make] : t_.requests()) handoffs.push_back(key);
    auto req = decodeShellRequest(j, handoffs);
    if (!req) return refuse(req.error().message());
    switch (req->kind) {
      case ShellRequest::Kind::Handoff:
        inner_ = t_.requests().at(req->handoff)(vmId_, j, ch_);
        if (!inner_) refused_ = true;
        return;
      case ShellRequest::Kind::Exec: {
        auto p = t_.startExec(vmId_, req->command, req->pty, req->pty ? req->term : "", req->cols, req->rows, ch_);
        if (!p) return refuse(p.error().message());
        proc_ = *p;
        return;
      }
      case ShellRequest::Kind::Attach: {
        auto p = t_.findSession(vmId_, req->session);
        if (!p) return refuse(fmt::format("session {} not found", quote(req->session)));
        sendSession(req->session);
        p->child->resize(req->cols, req->rows);
        if (!p->attach(ch_)) return refuse(fmt::format("session {} not found", quote(req->session)));
        proc_ = p;
        return;
      }
      case ShellRequest::Kind::Shell: {
        auto p = t_.startShell(vmId_, req->session, req->term, req->cols, req->rows, req->detach, req->root, ch_);
        if (!p) return refuse(p.error().message());
        proc_ = *p;
        return;
      }
    }
  }

  void sendSession(const std::string& name) {
    ojson m;
    m["type"] = "session";
    m["session"] = name;
    ch_->sendText(controlJson(m));
  }

  Terminals& t_;
  std::string vmId_;
  std::shared_ptr<Channel> ch_;
  std::shared_ptr<Proc> proc_;
  std::shared_ptr<ChannelHandler> inner_;
  bool started_ = false;
  bool refused_ = false;
};

std::string userShell() {
  const char* sh = std::getenv("SHELL");
  if (sh && sh[0] == '/' && ::access(sh, X_OK) == 0) return sh;
  return "/bin/sh";
}

}  // namespace

Result<void> installOpenHelper(const std::string& dir) {
  static constexpr std::string_view script = R"(#!/bin/sh
# ovra-open URL: asks the client attached to this ovra session to open URL in its browser.
if [ "$#" -ne 1 ] || [ -z "$1" ]; then
  echo "usage: ovra-open URL" >&2
  exit 2
fi
if [ -z "$OVRA_OPEN_KEY" ]; then
  echo "ovra-open: not running inside an ovra session" >&2
  exit 1
fi
case "$1" in
  *[[:cntrl:]]*) echo "ovra-open: the URL contains control characters" >&2; exit 2 ;;
esac
if { printf ']7770;%s;%s' "$OVRA_OPEN_KEY" "$1" > /dev/tty; } 2>/dev/null; then
  exit 0
fi
printf ']7770;%s;%s' "$OVRA_OPEN_KEY" "$1"
)";
  if (Error e = mkdirAll(dir, 0755)) return fail(e);
  return writeFileAtomic(dir + "/ovra-open", script, 0755);
}

Terminals::Terminals(Service& service) : service_(service) { service_.setSessionHost(this); }

Terminals::~Terminals() {
  shutdown();
  service_.setSessionHost(nullptr);
}

std::string Terminals::freeName(const std::string& vmId) {
  auto& named = sessions_[vmId];
  for (unsigned i = 1;; ++i) {
    std::string n = fmt::format("s{}", i);
    if (!named.contains(n)) return n;
  }
}

Result<std::shared_ptr<Proc>> Terminals::startShell(const std::string& vmId, const std::string& name,
                                                    const std::string& term, unsigned cols, unsigned rows,
                                                    bool detachable, bool inRoot, std::shared_ptr<Channel> ch) {
  auto vm = service_.findVm(vmId);
  if (!vm) return fail(newError("ovra {} not found", vmId));
  return start(StartRequest{vmId, true, name, {userShell()}, inRoot ? "/" : vm->root, vm->root, true, term, cols, rows,
                         detachable, std::move(ch)});
}

Result<std::shared_ptr<Proc>> Terminals::startExec(const std::string& vmId, const std::string& command, bool pty,
                                                   const std::string& term, unsigned cols, unsigned rows,
                                                   std::shared_ptr<Channel> ch) {
  auto vm = service_.findVm(vmId);
  if (!vm) return fail(newError("ovra {} not found", vmId));
  return start(StartRequest{vmId, false, "", {"/bin/sh", "-c", command}, vm->root, vm->root, pty, term, cols, rows, false,
                         std::move(ch)});
}

Result<std::shared_ptr<Proc>> Terminals::start(StartRequest req) {
  const std::string& vmId = req.vmId;
  const bool named = req.session;
  auto p = std::make_shared<Proc>();
  p->owner = this;
  p->vmId = vmId;
  p->detachable = req.detachable;
  p->createdAt = nowRFC3339();
  p->command = named ? req.argv[0] : req.argv.back();
  std::string key = randomHex(16);
  p->filter = OpenUrlFilter(key);

  ChildSpec spec;
  spec.argv = std::move(req.argv);
  spec.env = service_.processEnv(vmId, req.home, req.term);
  spec.env.push_back("OVRA_OPEN_KEY=" + key);
  spec.cwd = req.cwd;
  spec.pty = req.pty;
  spec.cols = req.cols;
  spec.rows = req.rows;

  std::unique_lock lock(mu_);
  if (shuttingDown_) return fail(Error::New("the service is shutting down"));
  size_t count = 0;
  for (const auto& q : all_) count += q->vmId == vmId;
  if (count >= kMaxProcsPerVm) return fail(newError("too many processes in ovra {}", vmId));
  if (named) {
    if (!req.name.empty() && sessions_[vmId].contains(req.name)) {
      return fail(newError("session {} already exists (attach to it with --attach)", quote(req.name)));
    }
    p->name = req.name.empty() ? freeName(vmId) : req.name;
    spec.env.push_back("OVRA_SESSION=" + p->name);
  }
  auto child = Child::spawn(spec);
  if (!child) return fail(child.error());
  p->child = std::move(*child);

  if (named) sessions_[vmId][p->name] = p;
  all_.push_back(p);
  lock.unlock();
  // The channel is in place before the process's output is read, so nothing, not even the end of
  // a process that is over at once, can pass it by.
  if (req.channel) {
    if (named) {
      ojson m;
      m["type"] = "session";
      m["session"] = p->name;
      req.channel->sendText(controlJson(m));
    }
    p->attached = req.channel;
  }
  // The thread holds the process object until the process has ended and been reported.
  std::thread([p] {
    try {
      p->run();
    } catch (const std::exception& e) {
      // The process is left to the session's hang-up; the registry must still let go of it.
      fmt::print(stderr, "ovra-devserver: process {} in ovra {}: {}\n", p->child->pid(), p->vmId, e.what());
      p->owner->finished(p);
    }
  }).detach();
  return p;
}

std::shared_ptr<Proc> Terminals::findSession(const std::string& vmId, const std::string& name) {
  std::lock_guard lock(mu_);
  auto vm = sessions_.find(vmId);
  if (vm == sessions_.end()) return nullptr;
  auto it = vm->second.find(name);
  return it == vm->second.end() ? nullptr : it->second;
}

void Terminals::unlist(const std::shared_ptr<Proc>& p) {
  std::lock_guard lock(mu_);
  if (!p->name.empty()) {
    auto vm = sessions_.find(p->vmId);
    if (vm != sessions_.end()) {
      auto it = vm->second.find(p->name);
      if (it != vm->second.end() && it->second == p) vm->second.erase(it);
      if (vm->second.empty()) sessions_.erase(vm);
    }
  }
}

void Terminals::finished(const std::shared_ptr<Proc>& p) {
  unlist(p);
  std::lock_guard lock(mu_);
  std::erase(all_, p);
  cv_.notify_all();
}

ojson Terminals::list(const std::string& vmId) {
  std::lock_guard lock(mu_);
  ojson arr = ojson::array();
  auto vm = sessions_.find(vmId);
  if (vm == sessions_.end()) return arr;
  std::vector<std::shared_ptr<Proc>> procs;
  for (auto& [n, p] : vm->second) procs.push_back(p);
  std::sort(procs.begin(), procs.end(), [](const auto& a, const auto& b) {
    return a->createdAt != b->createdAt ? a->createdAt < b->createdAt : a->name < b->name;
  });
  for (auto& p : procs) {
    ojson o;
    o["name"] = p->name;
    o["command"] = p->command;
    o["created_at"] = p->createdAt;
    {
      std::lock_guard plock(p->mu);
      o["attached"] = p->attached != nullptr;
    }
    arr.push_back(std::move(o));
  }
  return arr;
}

bool Terminals::kill(const std::string& vmId, const std::string& name) {
  auto p = findSession(vmId, name);
  if (!p) return false;
  p->child->signal(SIGKILL);
  return true;
}

void Terminals::vmEvent(const std::string& vmId, Event ev) {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard lock(mu_);
    for (auto& p : all_) {
      if (p->vmId == vmId) procs.push_back(p);
    }
  }
  int sig = ev == Event::Paused ? SIGSTOP : ev == Event::Resumed ? SIGCONT : SIGKILL;
  for (auto& p : procs) p->child->signal(sig);
  if (sig != SIGKILL) return;
  // The ovra's folder is about to be removed or its processes restarted: wait for them to end.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    return std::none_of(all_.begin(), all_.end(), [&](const auto& p) { return p->vmId == vmId; });
  });
}

void Terminals::shutdown() {
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
  for (auto& p : all_) p->child->signal(SIGKILL);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return all_.empty(); });
}

ChannelFactory Terminals::channelFactory() {
  return [this](const std::string& vmId, std::shared_ptr<Channel> ch) -> std::shared_ptr<ChannelHandler> {
    return std::make_shared<ShellChannel>(*this, vmId, std::move(ch));
  };
}

void Terminals::addRequest(std::string key, RequestFactory make) { requests_[std::move(key)] = std::move(make); }

}  // namespace ovra::devserver
