#include "devserver/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace ovra::devserver {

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

namespace {

constexpr int kPipeSize = 1 << 20;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Owns posix_spawn's file actions for the length of one spawn.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

Result<std::shared_ptr<Child>> Child::spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail(Error::New("no program to start"));
  std::shared_ptr<Child> c(new Child());
  c->pty_ = spec.pty;
  c->wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake_) return fail(osError("eventfd", "", errno));

  FileActions fa;
  Fd childIn, childOut;
  std::string slave;
  if (spec.pty) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail(osError("open", "/dev/ptmx", errno));
    char name[128];
    if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
      return fail(osError("pseudo-terminal", "/dev/ptmx", errno));
    }
    slave = name;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(spec.cols);
    ws.ws_row = static_cast<unsigned short>(spec.rows);
    ::ioctl(master.get(), TIOCSWINSZ, &ws);
    c->in_ = Fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (!c->in_) return fail(osError("dup", "/dev/ptmx", errno));
    c->out_ = std::move(master);
    // After setsid, opening the terminal makes it the controlling terminal of the new session.
    posix_spawn_file_actions_addopen(&fa.fa, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa.fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa.fa, 0, 2);
  } else {
    int p[2];
    if (spec.input) {
      if (::pipe2(p, O_CLOEXEC) < 0) return fail(osError("pipe", "", errno));
      childIn = Fd(p[0]);
      c->in_ = Fd(p[1]);
      posix_spawn_file_actions_adddup2(&fa.fa, childIn.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (::pipe2(p, O_CLOEXEC) < 0) return fail(osError("pipe", "", errno));
    c->out_ = Fd(p[0]);
    childOut = Fd(p[1]);
    posix_spawn_file_actions_adddup2(&fa.fa, childOut.get(), 1);
    posix_spawn_file_actions_adddup2(&fa.fa, childOut.get(), 2);
  }
  // Whatever the devserver holds or inherited (listening socket, clients' connections, files of
  // other ovras) stays out of the process, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa.fa, spec.cwd.c_str());

  std::vector<std::string> argvCopy = spec.argv, envCopy = spec.env;
  std::vector<char*> args, envp;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  initSessionSpawnAttr(&attr);
  int rc = posix_spawn(&c->pid_, args[0], &fa.fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(osError("start", spec.argv[0], rc));
  setNonBlocking(c->out_.get());
  if (c->in_) setNonBlocking(c->in_.get());
  // Bulk input otherwise wakes both sides for every 64 KiB; failure just keeps the default.
  if (!spec.pty && c->in_) ::fcntl(c->in_.get(), F_SETPIPE_SZ, kPipeSize);
  return c;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    signalSession(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void Child::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool Child::write(std::string data) {
  bool hold;
  {
    std::lock_guard lock(mu_);
    if (data.empty() || inputEof_) return holding_;
    inputBytes_ += data.size();
    input_.push_back(std::move(data));
    if (inputBytes_ > kInputHigh) holding_ = true;
    hold = holding_;
  }
  wake();
  return hold;
}

void Child::closeInput() {
  {
    std::lock_guard lock(mu_);
    if (pty_) return;
    inputEof_ = true;
  }
  wake();
}

void Child::signal(int sig) {
  {
    std::lock_guard lock(mu_);
    // SIGKILL wins over a pending stop, continue or hang-up.
    if (pendingSignal_ != SIGKILL) pendingSignal_ = sig;
  }
  wake();
}

void Child::hangUp(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (pendingSignal_ != SIGKILL) pendingSignal_ = SIGHUP;
    if (!killAt_) killAt_ = std::chrono::steady_clock::now() + grace;
  }
  wake();
}

void Child::resize(unsigned cols, unsigned rows) {
  {
    std::lock_guard lock(mu_);
    size_ = {cols, rows};
  }
  wake();
}

bool Child::readOutput(ChildSink& sink, std::string& buf) {
  ssize_t n = ::read(out_.get(), buf.data(), buf.size());
  if (n > 0) {
    sink.output(std::string_view(buf.data(), static_cast<size_t>(n)));
    return true;
  }
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) outOpen_ = false;  // EIO: every slave closed
  return false;
}

// Called with mu_ held.
void Child::writeInput() {
  while (!input_.empty()) {
    std::string& front = input_.front();
    ssize_t n = ::write(in_.get(), front.data(), front.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      // The process closed its input: what is left can never be read.
      input_.clear();
      inputBytes_ = 0;
      return;
    }
    inputBytes_ -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < front.size()) {
      front.erase(0, static_cast<size_t>(n));
      return;
    }
    input_.pop_front();
  }
}

int Child::run(ChildSink& sink) {
  std::string buf(kReadChunk, '\0');
  int status = 0;
  while (!reaped_) {
    int sig = 0;
    std::optional<std::pair<unsigned, unsigned>> size;
    bool haveInput = false;
    bool killNow = false;
    {
      std::lock_guard lock(mu_);
      sig = std::exchange(pendingSignal_, 0);
      size = std::exchange(size_, std::nullopt);
      if (inputEof_ && input_.empty() && in_ && !pty_) in_.reset();
      haveInput = !input_.empty() && in_;
      if (killAt_ && std::chrono::steady_clock::now() >= *killAt_) {
        killNow = true;
        killAt_.reset();
      }
    }
    sink.tick();
    // The leader is not reaped yet, so its session id cannot belong to anybody else.
    if (sig) signalSession(pid_, sig);
    if (killNow) signalSession(pid_, SIGKILL);
    if (size && pty_) {
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(size->first);
      ws.ws_row = static_cast<unsigned short>(size->second);
      ::ioctl(out_.get(), TIOCSWINSZ, &ws);
    }

    pollfd fds[3];
    nfds_t nfds = 0;
    fds[nfds++] = {wake_.get(), POLLIN, 0};
    int outIdx = -1, inIdx = -1;
    if (outOpen_ && !sink.outputBlocked()) {
      outIdx = static_cast<int>(nfds);
      fds[nfds++] = {out_.get(), POLLIN, 0};
    }
    if (haveInput) {
      inIdx = static_cast<int>(nfds);
      fds[nfds++] = {in_.get(), POLLOUT, 0};
    }
    // Once the output is closed, only the exit is left to notice (no descriptor tells of it).
    int timeout = outOpen_ ? sink.idleMillis() : std::min(sink.idleMillis(), 20);
    int ready = ::poll(fds, nfds, timeout);
    if (ready < 0 && errno != EINTR) {
      ::usleep(10000);
      ready = 0;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &v, sizeof v);
    }
    if (outIdx >= 0 && fds[outIdx].revents) {
      // A few reads per turn keep a fast producer from starving the input side.
      for (int i = 0; i < 8 && outOpen_ && !sink.outputBlocked() && readOutput(sink, buf); ++i) {
      }
    }
    if (ready == 0) sink.idle();
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      bool drained = false;
      {
        std::lock_guard lock(mu_);
        writeInput();
        if (holding_ && inputBytes_ < kInputLow) {
          holding_ = false;
          drained = true;
        }
      }
      if (drained) sink.inputDrained();
    }
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      reaped_ = true;
    } else if (w < 0 && errno == ECHILD) {
      reaped_ = true;
      status = 0;
    }
  }
  // Output written just before the end; background processes still holding the terminal or the
  // pipe are not waited for.
  for (int i = 0; i < 1024 && outOpen_ && readOutput(sink, buf); ++i) {
  }
  {
    std::lock_guard lock(mu_);
    input_.clear();
    inputBytes_ = 0;
    if (holding_) {
      holding_ = false;
    }
  }
  in_.reset();
  out_.reset();  // hangs up the terminal: what is left of the session gets SIGHUP
  return status;
}

}  // namespace ovra::devserver
