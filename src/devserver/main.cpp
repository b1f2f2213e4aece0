// ovra-devserver: a local stand-in for the ovra service.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "devserver/app.h"

namespace {

constexpr const char* kUsage =
    "Usage: ovra-devserver --data DIR [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                      [--auto-approve] [--init-timeout SECONDS] [--allow-remote]\n"
    "                      [--allow-host NAME]...\n"
    "\n"
    "A local stand-in for the ovra service: each ovra is a folder under DIR/vms, and shells and\n"
    "commands run as local processes in it. Listens on 127.0.0.1 with a free port unless --listen\n"
    "says otherwise, and prints OVRA_API_URL=<url> as its first line.\n"
    "\n"
    "  --data DIR             state folder (created if missing)\n"
    "  --listen HOST:PORT     address to listen on; PORT 0 picks a free port (default 127.0.0.1:0)\n"
    "  --tls-cert FILE        PEM certificate chain; with --tls-key serves HTTPS and WSS only\n"
    "  --tls-key FILE         PEM private key\n"
    "  --auto-approve         complete a login on its first poll when the poll comes from the\n"
    "                         user running ovra-devserver (scripts and tests)\n"
    "  --init-timeout SECONDS time limit of an ovra's init script (default 300)\n"
    "  --allow-remote         allow listening on an address that is not loopback\n"
    "  --allow-host NAME      a host name the login pages answer to, besides loopback names,\n"
    "                         this machine's names and the listening address (repeatable)\n";

int usageError(const std::string& msg) {
  fmt::print(stderr, "ovra-devserver: {}\n\n{}", msg, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovra::devserver;
  ServiceOptions sopts;
  ServerOptions nopts;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string val;
    bool hasVal = false;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      val = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasVal = true;
    }
    auto need = [&]() -> bool {
      if (hasVal) return true;
      if (i + 1 >= argc) return false;
      val = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (a == "--data") {
      if (!need()) return usageError("--data needs a folder");
      sopts.dataDir = val;
    } else if (a == "--listen") {
      if (!need()) return usageError("--listen needs HOST:PORT");
      listen = val;
    } else if (a == "--tls-cert") {
      if (!need()) return usageError("--tls-cert needs a file");
      nopts.tlsCert = val;
    } else if (a == "--tls-key") {
      if (!need()) return usageError("--tls-key needs a file");
      nopts.tlsKey = val;
    } else if (a == "--init-timeout") {
      if (!need()) return usageError("--init-timeout needs a number of seconds");
      char* end = nullptr;
      long s = std::strtol(val.c_str(), &end, 10);
      if (val.empty() || *end != '\0' || s <= 0 || s > 86400) return usageError("invalid --init-timeout " + val);
      sopts.initTimeout = std::chrono::seconds(s);
    } else if (a == "--allow-host") {
      if (!need() || val.empty()) return usageError("--allow-host needs a host name");
      sopts.allowedHosts.push_back(val);
    } else if (a == "--auto-approve" && !hasVal) {
      sopts.autoApprove = true;
    } else if (a == "--allow-remote" && !hasVal) {
      nopts.allowRemote = true;
    } else {
      return usageError("unknown argument " + a);
    }
  }
  if (sopts.dataDir.empty()) return usageError("--data is required");
  if (auto r = parseListen(listen, nopts); !r) return usageError(r.error().message());
  if (sopts.dataDir[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
      fmt::print(stderr, "ovra-devserver: getcwd failed\n");
      return 1;
    }
    sopts.dataDir = std::string(cwd) + "/" + sopts.dataDir;
  }
  while (sopts.dataDir.size() > 1 && sopts.dataDir.back() == '/') sopts.dataDir.pop_back();

  // Termination signals are taken by one thread with sigwait; every other thread, and so every
  // thread created below, has them blocked. Children reset their mask before exec.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Streams pass through in messages of a few ten kilobytes that are allocated on one thread and
  // freed on another; with the default trim threshold each burst hands the heap back to the
  // kernel and the next one faults it in again, which costs more than the copying itself.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);

  sopts.helperDir = sopts.dataDir + "/bin";
  App app(sopts, nopts);
  if (auto r = app.start(); !r) {
    fmt::print(stderr, "ovra-devserver: {}\n", r.error());
    return 1;
  }
  Server& server = app.server();

  fmt::print("OVRA_API_URL={}\n", server.url());
  std::fflush(stdout);
  fmt::print(stderr, "ovra-devserver: serving {} from {}{}\n", server.url(), sopts.dataDir,
             sopts.autoApprove ? " (logins approved automatically)" : "");

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.stop();
  });
  app.run();
  // run() also returns if the server stops on its own; wake the waiter so it can be joined.
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  app.shutdown();
  fmt::print(stderr, "ovra-devserver: stopped\n");
  return 0;
}
