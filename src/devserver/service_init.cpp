// Processes of the service itself in an ovra: the environment they get and the init script
// run after creation, with its deadline.
#include "devserver/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/quote.h"
#include "base/text.h"
#include "devserver/fsutil.h"
#include "devserver/supervisor.h"
#include "devserver/host_check.h"
#include "devserver/peer_uid.h"
#include "devserver/service_internal.h"

extern char** environ;

namespace ovra::devserver {

namespace {

// Init script output goes to the console log; the script is killed at its deadline or when the
// ovra goes away.
class InitSink : public ChildSink {
 public:
  // Holds references to the service, the run's InitState and the child; runInit keeps all three
  // alive until run() returns, and the caller fixes the deadline.
  InitSink(Service& svc, std::string id, InitState& st, Child& child, std::chrono::steady_clock::time_point deadline)
      : svc_(svc), id_(std::move(id)), st_(st), child_(child), deadline_(deadline) {}
  // Output goes to the ovra's console log unchanged; consoleWrite applies the size cap.
  void output(std::string_view data) override { svc_.consoleWrite(id_, data); }
  int idleMillis() override { return 100; }
  // A stop request is checked before the deadline, so a run that hits both counts as stopped.
  // killed_ makes SIGKILL go out once, and every later tick returns at once.
  void tick() override {
    if (killed_) return;
    if (st_.stop) stopped = true;
    else if (std::chrono::steady_clock::now() >= deadline_) timedOut = true;
    if (stopped || timedOut) {
      killed_ = true;
      child_.signal(SIGKILL);
    }
  }
  // At most one of these is set; runInit reads them after run() returns to choose the report.
  bool stopped = false, timedOut = false;

 private:
  Service& svc_;
  std::string id_;
  InitState& st_;
  Child& child_;
  std::chrono::steady_clock::time_point deadline_;
  bool killed_ = false;
};

}  // namespace

// Copies the service's environment but drops HOME, PWD, OLDPWD, TERM, SHLVL and every OVRA_
// variable, then sets them for the ovra. PATH comes from the service, or
// /usr/local/bin:/usr/bin:/bin if it has none, with helperDir in front: a helperDir of /opt/h and
// PATH=/usr/bin give PATH=/opt/h:/usr/bin.
std::vector<std::string> Service::processEnv(const std::string& vmId, const std::string& root,
                                             const std::string& term) const {
  std::vector<std::string> env;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("PATH=")) {
      path = std::string(kv.substr(5));
      continue;
    }
    if (kv.starts_with("HOME=") || kv.starts_with("PWD=") || kv.starts_with("OLDPWD=") ||
        kv.starts_with("TERM=") || kv.starts_with("OVRA_") || kv.starts_with("SHLVL=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  if (!opts_.helperDir.empty()) path = opts_.helperDir + ":" + path;
  env.push_back("PATH=" + path);
  env.push_back("HOME=" + root);
  env.push_back("PWD=" + root);
  env.push_back("OVRA_VM=" + vmId);
  if (!term.empty()) env.push_back("TERM=" + term);
  return env;
}

// The script is written to init.sh before initMu_ is taken; if that fails, the console says so and
// no thread starts. The entry joins inits_ and gets its thread under initMu_, so stopInit,
// reapInitThreads and shutdown never take an entry that has no thread yet. The raw pointer stays
// valid because those three destroy an entry only after joining its thread.
void Service::startInit(const std::string& id, uint64_t instance, const std::string& script) {
  std::string scriptPath = vmDir(id) + "/init.sh";
  if (auto r = writeFileAtomic(scriptPath, script, 0700); !r) {
    consoleLine(id, fmt::format("Init script not run: {}", r.error()));
    return;
  }
  consoleLine(id, fmt::format("Running init script ({} bytes)", script.size()));
  std::lock_guard lock(initMu_);
  auto st = std::make_unique<InitState>();
  st->id = id;
  st->instance = instance;
  InitState* raw = st.get();
  std::string root = vmDir(id) + "/root";
  inits_.push_back(std::move(st));
  raw->thread = std::thread([this, raw, scriptPath, root] {
    try {
      runInit(raw, scriptPath, root);
    } catch (const std::exception& e) {
      fmt::print(stderr, "ovra-devserver: init script of ovra {}: {}\n", raw->id, e.what());
      // Setting done here lets reapInitThreads join a thread whose run threw.
      raw->done = true;
    }
  });
}

void Service::runInit(InitState* st, std::string scriptPath, std::string root) {
  const std::string id = st->id;
  ChildSpec spec;
  spec.argv = {"/bin/sh", scriptPath};
  // An empty term keeps TERM out of the script's environment.
  spec.env = processEnv(id, root, "");
  spec.cwd = root;
  spec.input = false;
  auto child = Child::spawn(spec);
  if (!child) {
    consoleLine(id, fmt::format("Init script not run: {}", child.error()));
    st->done = true;
    return;
  }
  // The deadline counts from spawn: with an initTimeout of 30 s, the script is killed 30 s after
  // it starts.
  InitSink sink(*this, id, *st, **child, std::chrono::steady_clock::now() + opts_.initTimeout);
  int status = (*child)->run(sink);
  const bool timedOut = sink.timedOut, stopped = sink.stopped;
  ojson data;
  std::string message;
  // Timeout and stop are checked before the wait status because both end in SIGKILL, which would
  // otherwise be reported as a signal.
  if (timedOut) {
    message = fmt::format("Init script timed out after {} seconds", opts_.initTimeout.count());
    data["timed_out"] = true;
  } else if (stopped) {
    message = "Init script stopped";
    data["stopped"] = true;
  } else if (WIFEXITED(status)) {
    message = fmt::format("Init script exited with code {}", WEXITSTATUS(status));
    data["exit_code"] = WEXITSTATUS(status);
  } else {
    message = fmt::format("Init script killed by signal {}", WTERMSIG(status));
    data["signal"] = WTERMSIG(status);
  }
  {
    // The result is reported only if the same creation of the ovra still exists. A deleted ovra
    // fails lookup, and one created again under the same name has a new instance number. Stopped
    // runs are never reported.
    std::lock_guard lock(mu_);
    Vm* vm = lookup(id);
    if (vm && vm->instance == st->instance && !stopped) {
      consoleLine(id, message);
      addReport(*vm, message, std::move(data));
      (void)saveState();
    }
  }
  // done is set last, so a reaper joins only after the report is written.
  st->done = true;
}

// Takes this id's entries out under initMu_ and sets their stop flags, then joins outside the
// lock, so startInit and reapInitThreads are not held up while InitSink kills the child.
void Service::stopInit(const std::string& id) {
  std::vector<std::unique_ptr<InitState>> mine;
  {
    std::lock_guard lock(initMu_);
    for (auto& r : inits_) {
      if (r->id == id) {
        r->stop = true;
        mine.push_back(std::move(r));
      }
    }
    std::erase(inits_, nullptr);
  }
  for (auto& r : mine) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void Service::reapInitThreads() {
  std::vector<std::unique_ptr<InitState>> finished;
  {
    std::lock_guard lock(initMu_);
    for (auto& r : inits_) {
      if (r->done) finished.push_back(std::move(r));
    }
    std::erase(inits_, nullptr);
  }
  for (auto& r : finished) {
    if (r->thread.joinable()) r->thread.join();
  }
}

// Takes every entry, then sets each stop flag and joins each thread after initMu_ is released.
void Service::shutdown() {
  std::vector<std::unique_ptr<InitState>> all;
  {
    std::lock_guard lock(initMu_);
    all = std::move(inits_);
    inits_.clear();
  }
  for (auto& r : all) r->stop = true;
  for (auto& r : all) {
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace ovra::devserver
