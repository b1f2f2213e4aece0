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

namespace ovra::devserver {

namespace {

constexpr size_t kInputHigh = 1 << 20;
constexpr size_t kInputLow = 256 << 10;
constexpr size_t kMaxProcsPerVm = 64;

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

void signalSession(pid_t sid, int sig) {
  if (sid <= 1) return;
  DIR* d = ::opendir("/proc");
  if (!d) {
    ::kill(-sid, sig);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 1 || *end != '\0') continue;
    auto stat = readFile(fmt::format("/proc/{}/stat", pid));
    if (!stat) continue;
    // pid (comm) state ppid pgrp session ...; comm may hold spaces and parentheses.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid) ::kill(static_cast<pid_t>(pid), sig);
  }
  ::closedir(d);
}

struct Proc : std::enable_shared_from_this<Proc> {
  Terminals* owner = nullptr;
  std::string vmId;
  std::string name;  // empty for a single command
  std::string command;
  std::string createdAt;
  bool pty = false;
  bool detachable = false;
  pid_t pid = -1;
  Fd out;   // pseudo-terminal master, or the read end of the output pipe
  Fd in;    // where input goes: a duplicate of the master, or the write end of the input pipe
  Fd wake;  // eventfd: something for the I/O thread to look at
  OpenUrlFilter filter{""};

  std::mutex mu;
  std::shared_ptr<Channel> attached;
  std::string backlog;
  std::deque<std::string> input;
  size_t inputBytes = 0;
  bool inputEof = false;
  bool inputPaused = false;
  std::optional<std::pair<unsigned, unsigned>> resize;
  int pendingSignal = 0;
  bool done = false;

  void wakeUp() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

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
    {
      std::lock_guard lock(mu);
      if (done) return;
      if (data.empty()) {
        // Without a terminal there is no end-of-input key; an empty message closes the input.
        if (!pty) inputEof = true;
      } else {
        inputBytes += data.size();
        input.push_back(std::move(data));
        if (inputBytes > kInputHigh && attached && !inputPaused) {
          inputPaused = true;
          attached->setReadPaused(true);
        }
      }
    }
    wakeUp();
  }
  void setSize(unsigned cols, unsigned rows) {
    {
      std::lock_guard lock(mu);
      resize = {cols, rows};
    }
    wakeUp();
  }
  void signal(int sig) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      // SIGKILL wins over a pending stop or continue.
      if (pendingSignal != SIGKILL) pendingSignal = sig;
    }
    wakeUp();
  }

  void deliver(std::string data, std::vector<std::string>& urls) {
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
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  std::string buf(Terminals::kMaxChunk, '\0');
  std::vector<std::string> urls;
  bool outOpen = true;
  int status = 0;
  bool reaped = false;
  auto readOutput = [&]() -> bool {  // false when nothing more can come right now
    ssize_t n = ::read(out.get(), buf.data(), buf.size());
    if (n > 0) {
      std::string shown = filter.feed(std::string_view(buf.data(), static_cast<size_t>(n)), urls);
      deliver(std::move(shown), urls);
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) outOpen = false;  // EIO: every slave closed
    return false;
  };

  while (!reaped) {
    int sig = 0;
    std::optional<std::pair<unsigned, unsigned>> size;
    bool closeInput = false;
    bool outputBlocked = false;
    bool haveInput = false;
    {
      std::lock_guard lock(mu);
      sig = std::exchange(pendingSignal, 0);
      size = std::exchange(resize, std::nullopt);
      haveInput = !input.empty();
      closeInput = inputEof && input.empty() && in;
      outputBlocked = attached && attached->pendingBytes() > kChannelHighWater;
    }
    // The leader is not reaped yet, so its session id cannot belong to anybody else.
    if (sig) signalSession(pid, sig);
    if (size && pty) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(size->first);
      ws.ws_row = static_cast<unsigned short>(size->second);
      ::ioctl(out.get(), TIOCSWINSZ, &ws);
    }
    if (closeInput) in.reset();

    pollfd fds[3];
    int nfds = 0;
    fds[nfds++] = {wake.get(), POLLIN, 0};
    int outIdx = -1, inIdx = -1;
    if (outOpen && !outputBlocked) {
      outIdx = nfds;
      fds[nfds++] = {out.get(), POLLIN, 0};
    }
    if (haveInput && in) {
      inIdx = nfds;
      fds[nfds++] = {in.get(), POLLOUT, 0};
    }
    int timeout = filter.holding() ? 30 : outOpen ? 250 : 50;
    int ready = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake.get(), &v, sizeof v);
    }
    if (outIdx >= 0 && fds[outIdx].revents) readOutput();
    if (ready == 0 && filter.holding()) deliver(filter.flush(), urls);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      std::unique_lock lock(mu);
      while (!input.empty()) {
        std::string& front = input.front();
        ssize_t n = ::write(in.get(), front.data(), front.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          // The process closed its input: what is left can never be read.
          input.clear();
          inputBytes = 0;
          break;
        }
        inputBytes -= static_cast<size_t>(n);
        if (static_cast<size_t>(n) < front.size()) {
          front.erase(0, static_cast<size_t>(n));
          break;
        }
        input.pop_front();
      }
      if (inputPaused && inputBytes < kInputLow) {
        inputPaused = false;
        if (attached) attached->setReadPaused(false);
      }
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
    } else if (w < 0 && errno == ECHILD) {
      reaped = true;
      status = 0;
    }
  }
  // Output written just before the end; background processes still holding the terminal or the
  // pipe are not waited for.
  for (int i = 0; i < 1024 && outOpen && readOutput(); ++i) {
  }
  deliver(filter.flush(), urls);
  in.reset();
  out.reset();  // hangs up the terminal: what is left of the session gets SIGHUP

  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu);
    done = true;
    ch = std::move(attached);
    input.clear();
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
      if (cols && rows) proc_->setSize(cols, rows);
    }
  }

  void onClosed(uint16_t code, std::string reason) override {
    if (auto inner = std::move(inner_)) return inner->onClosed(code, std::move(reason));
    if (!proc_) return;
    if (reason == "user kill" || !proc_->detachable) {
      proc_->signal(SIGKILL);
    } else {
      proc_->detach(ch_);
    }
    proc_.reset();
  }

  void onDrained() override {
    if (inner_) return inner_->onDrained();
    if (proc_) proc_->wakeUp();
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
    std::string term = "xterm-256color";
    if (j.contains("term") && j["term"].is_string() && validTerm(j["term"].get<std::string>())) {
      term = j["term"].get<std::string>();
    }
    unsigned cols = dimension(j, "cols", 80), rows = dimension(j, "rows", 24);
    auto boolean = [&](const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
    for (const auto& [key, make] : t_.requests()) {
      if (!boolean(key.c_str())) continue;
      inner_ = make(vmId_, j, ch_);
      if (!inner_) refused_ = true;
      return;
    }

    if (j.contains("command")) {
      if (!j["command"].is_string() || j["command"].get<std::string>().empty()) return refuse("command is required");
      bool pty = boolean("pty");
      auto p = t_.startExec(vmId_, j["command"].get<std::string>(), pty, pty ? term : "", cols, rows, ch_);
      if (!p) return refuse(p.error().message());
      proc_ = *p;
      return;
    }
    if (j.contains("type")) return refuse("unsupported request on the shell channel");

    std::string name;
    if (j.contains("session")) {
      if (!j["session"].is_string()) return refuse("invalid session name");
      name = j["session"].get<std::string>();
      if (!name.empty() && !validName(name)) return refuse(fmt::format("invalid session name {}", quote(name)));
    }
    if (boolean("attach")) {
      if (name.empty()) return refuse("a session name is required to attach");
      auto p = t_.findSession(vmId_, name);
      if (!p) return refuse(fmt::format("session {} not found", quote(name)));
      sendSession(name);
      p->setSize(cols, rows);
      if (!p->attach(ch_)) return refuse(fmt::format("session {} not found", quote(name)));
      proc_ = p;
      return;
    }
    auto p = t_.startShell(vmId_, name, term, cols, rows, boolean("detach"), boolean("root"), ch_);
    if (!p) return refuse(p.error().message());
    proc_ = *p;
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
  if (auto r = makeDirs(dir, 0755); !r) return r;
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
  const std::string& wantName = req.name;
  const std::vector<std::string>& argv = req.argv;
  const std::string& cwd = req.cwd;
  const bool pty = req.pty;
  const bool named = req.session;
  const unsigned cols = req.cols, rows = req.rows;
  auto p = std::make_shared<Proc>();
  p->owner = this;
  p->vmId = vmId;
  p->pty = pty;
  p->detachable = req.detachable;
  p->createdAt = nowRFC3339();
  p->command = named ? argv[0] : argv.back();
  std::string key = randomHex(16);
  p->filter = OpenUrlFilter(key);
  p->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake) return fail(osError("eventfd", "", errno));

  std::vector<std::string> env = service_.processEnv(vmId, req.home, req.term);
  env.push_back("OVRA_OPEN_KEY=" + key);

  std::unique_lock lock(mu_);
  if (shuttingDown_) return fail(Error::New("the service is shutting down"));
  size_t count = 0;
  for (const auto& q : all_) count += q->vmId == vmId;
  if (count >= kMaxProcsPerVm) return fail(newError("too many processes in ovra {}", vmId));
  if (named) {
    if (!wantName.empty() && sessions_[vmId].contains(wantName)) {
      return fail(newError("session {} already exists (attach to it with --attach)", quote(wantName)));
    }
    p->name = wantName.empty() ? freeName(vmId) : wantName;
  }

  if (named) env.push_back("OVRA_SESSION=" + p->name);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : req.argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  Fd childIn, childOut;
  std::string slave;
  if (pty) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail(osError("open", "/dev/ptmx", errno));
    char name[128];
    if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
      return fail(osError("pseudo-terminal", "/dev/ptmx", errno));
    }
    slave = name;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master.get(), TIOCSWINSZ, &ws);
    p->in = Fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    p->out = std::move(master);
    // After setsid, opening the terminal makes it the controlling terminal of the new session.
    posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) < 0) return fail(osError("pipe", "", errno));
    childIn = Fd(inPipe[0]);
    p->in = Fd(inPipe[1]);
    if (::pipe2(outPipe, O_CLOEXEC) < 0) return fail(osError("pipe", "", errno));
    p->out = Fd(outPipe[0]);
    childOut = Fd(outPipe[1]);
    posix_spawn_file_actions_adddup2(&fa, childIn.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, childOut.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, childOut.get(), 2);
  }
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  initSessionSpawnAttr(&attr);
  int rc = posix_spawn(&p->pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  childIn.reset();
  childOut.reset();
  if (rc != 0) return fail(osError("start", argv[0], rc));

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
      fmt::print(stderr, "ovra-devserver: process {} in ovra {}: {}\n", p->pid, p->vmId, e.what());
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
  if (!p->name.empty()) {
    auto vm = sessions_.find(p->vmId);
    if (vm != sessions_.end()) {
      auto it = vm->second.find(p->name);
      if (it != vm->second.end() && it->second == p) vm->second.erase(it);
      if (vm->second.empty()) sessions_.erase(vm);
    }
  }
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
  p->signal(SIGKILL);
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
  for (auto& p : procs) p->signal(sig);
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
  for (auto& p : all_) p->signal(SIGKILL);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return all_.empty(); });
}

ChannelFactory Terminals::channelFactory() {
  return [this](const std::string& vmId, std::shared_ptr<Channel> ch) -> std::shared_ptr<ChannelHandler> {
    return std::make_shared<ShellChannel>(*this, vmId, std::move(ch));
  };
}

void Terminals::addRequest(std::string key, RequestFactory make) { requests_[std::move(key)] = std::move(make); }

}  // namespace ovra::devserver
