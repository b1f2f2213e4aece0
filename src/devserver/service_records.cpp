// The ovras' records as clients read them: details, reports, console output, passwords,
// images and the session endpoints.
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

// The console log cap: 16 MiB.
constexpr int64_t kConsoleLimit = 16 << 20;

}  // namespace

// Linear search by id. The caller must hold mu_, and the pointer is valid only until vms_ changes.
Service::Vm* Service::lookup(const std::string& id) {
  for (Vm& vm : vms_) {
    if (vm.id == id) return &vm;
  }
  return nullptr;
}

// The view clients get of an ovra; its password, image and reports are not included.
ojson Service::vmJson(const Vm& vm) const {
  ojson j;
  j["id"] = vm.id;
  j["name"] = vm.name;
  j["cid"] = vm.cid;
  j["status"] = vm.status;
  j["console_path"] = consolePath(vm.id);
  return j;
}

void Service::addReport(Vm& vm, std::string message, ojson data) {
  vm.reports.push_back(Report{nowRFC3339(), std::move(message), std::move(data)});
  // Reports are a history, not a log: keep the recent ones.
  if (vm.reports.size() > 1000) vm.reports.erase(vm.reports.begin(), vm.reports.begin() + 100);
}

// consoleMu_ makes the size check and append one step for writers in this service. If the text
// fits, it is appended whole; otherwise it is cut to leave room for the note. With 100 bytes of
// room and 200 of text, 56 bytes plus the 44-byte note are written, and the log reaches the cap,
// so later writes return at once.
void Service::consoleWrite(const std::string& id, std::string_view text) {
  static constexpr std::string_view full = "\n[console log full; further output dropped]\n";
  std::lock_guard lock(consoleMu_);
  std::string path = consolePath(id);
  struct stat st;
  // A missing log counts as empty.
  int64_t size = ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
  if (size >= kConsoleLimit) return;
  int64_t room = kConsoleLimit - size;
  if (static_cast<int64_t>(text.size()) <= room) {
    (void)appendFile(path, text, 0600);
    return;
  }
  // Fill the log up to the limit exactly, ending with the note, so later writes stop at once.
  size_t keep = room > static_cast<int64_t>(full.size()) ? static_cast<size_t>(room) - full.size() : 0;
  (void)appendFile(path, std::string(text.substr(0, keep)) + std::string(full), 0600);
}

// Adds a timestamp prefix and a newline to one line of text.
void Service::consoleLine(const std::string& id, std::string_view text) {
  consoleWrite(id, fmt::format("[{}] {}\n", nowRFC3339(), text));
}

// Returns copies made under mu_, so the caller keeps no pointer into vms_.
std::optional<VmPlace> Service::findVm(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return std::nullopt;
  return VmPlace{vm->id, vm->status, vmDir(id) + "/root", vmDir(id)};
}

HttpResponse Service::listVms() {
  std::lock_guard lock(mu_);
  ojson arr = ojson::array();
  for (const Vm& vm : vms_) arr.push_back(vmJson(vm));
  return jsonResponse(200, arr);
}

HttpResponse Service::getVm(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  return jsonResponse(200, vmJson(*vm));
}

HttpResponse Service::reports(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  ojson arr = ojson::array();
  for (const Report& r : vm->reports) {
    ojson o;
    o["timestamp"] = r.timestamp;
    o["message"] = r.message;
    if (!r.data.is_null()) o["data"] = r.data;
    arr.push_back(std::move(o));
  }
  return jsonResponse(200, arr);
}

// mu_ is released before consoleMu_ is taken, so the two locks are never held together here. A
// missing log gives an empty 200 body.
HttpResponse Service::console(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!lookup(id)) return notFoundVm(id);
  }
  std::lock_guard lock(consoleMu_);
  auto text = readFile(consolePath(id));
  HttpResponse r;
  r.contentType = "text/plain; charset=utf-8";
  if (text) r.body = std::move(*text);
  return r;
}

HttpResponse Service::password(const std::string& id) {
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  ojson out;
  out["password"] = vm->password;
  return jsonResponse(200, out);
}

// An empty or all-whitespace body, a body without "password", or an empty password gets a random
// one. A failed save restores the old password.
HttpResponse Service::resetPassword(const std::string& id, const HttpRequest& req) {
  std::string chosen;
  bool onlySpace = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!onlySpace) {
    ojson body;
    if (auto refused = parseObjectBody(req.body, body)) return *refused;
    if (body.contains("password")) {
      if (!body["password"].is_string()) return errorResponse(400, "\"password\" must be a string");
      chosen = body["password"].get<std::string>();
    }
  }
  if (chosen.size() > kMaxPassword) return errorResponse(400, "password too long");
  std::lock_guard lock(mu_);
  Vm* vm = lookup(id);
  if (!vm) return notFoundVm(id);
  std::string old = vm->password;
  vm->password = chosen.empty() ? randomPassword() : chosen;
  if (auto r = saveState(); !r) {
    vm->password = old;
    return errorResponse(500, fmt::format("save state: {}", r.error()));
  }
  ojson out;
  out["password"] = vm->password;
  return jsonResponse(200, out);
}

// Lists only entries that pass validName and are real directories, since links are not followed,
// sorted by name, each with its size. A missing images folder gives an empty array.
HttpResponse Service::images() {
  std::string dir = opts_.dataDir + "/images";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      struct stat st;
      if (!validName(n) || ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
      if (S_ISDIR(st.st_mode)) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  ojson arr = ojson::array();
  for (const std::string& n : names) {
    ojson o;
    o["name"] = n;
    o["path"] = dir + "/" + n;
    o["size"] = treeSize(dir + "/" + n);
    arr.push_back(std::move(o));
  }
  return jsonResponse(200, arr);
}

// The ovra's existence is checked under mu_, and the session host is asked after the lock is
// released; with no session host the list is empty.
HttpResponse Service::sessionsList(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (!lookup(id)) return notFoundVm(id);
  }
  return jsonResponse(200, sessions_ ? sessions_->list(id) : ojson::array());
}

HttpResponse Service::sessionsKill(const std::string& id, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (!lookup(id)) return notFoundVm(id);
  }
  // A missing session host and an unknown session both answer 404.
  if (!sessions_ || !sessions_->kill(id, name)) {
    return errorResponse(404, fmt::format("session {} not found", quote(name)));
  }
  return HttpResponse{204, "", "", {}};
}

}  // namespace ovra::devserver
