// An ovra's life: creation from an image with injected files, pause, resume, suspend,
// reboot and deletion.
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

// Builds the 400 message for a field that fails base64Decode.
std::string b64decodeError(std::string_view what) { return fmt::format("{} is not valid base64", what); }

// Decodes standard base64 with padding and rejects the whole input unless every character was
// consumed. No characters are ignored, so embedded whitespace fails. The buffer is in/4*3+3 bytes,
// above the most the input can decode to: 8 characters get 9 bytes and decode to at most 6. For
// example, "aGk=" gives "hi" with len 2.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (end != in.data() + in.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

// Validates the whole body and decodes every file before taking mu_. Under mu_ it checks the name,
// copies the image, injects files and saves the record, removing the folder on any failure. After
// unlocking it writes console lines and starts the init script.
HttpResponse Service::createVm(const HttpRequest& req) {
  reapInitThreads();
  ojson body;
  if (auto refused = parseObjectBody(req.body, body)) return *refused;
  // An absent key leaves out empty and is accepted; a present key that is not a string, null
  // included, is refused.
  auto optString = [&](const char* key, std::string& out) -> bool {
    if (!body.contains(key)) return true;
    if (!body[key].is_string()) return false;
    out = body[key].get<std::string>();
    return true;
  };
  std::string name, image, password, initB64;
  if (!optString("name", name)) return errorResponse(400, "\"name\" must be a string");
  if (!optString("image", image)) return errorResponse(400, "\"image\" must be a string");
  if (!optString("password", password)) return errorResponse(400, "\"password\" must be a string");
  if (!optString("init_script", initB64)) return errorResponse(400, "\"init_script\" must be a string");
  if (body.contains("disable_networking") && !body["disable_networking"].is_boolean()) {
    return errorResponse(400, "\"disable_networking\" must be a boolean");
  }
  bool noNetwork = body.value("disable_networking", false);
  if (name.empty()) return errorResponse(400, "ovra name is required");
  if (!validName(name)) {
    return errorResponse(400, fmt::format("invalid ovra name {}: use 1 to 64 letters, digits, '.', '_' or "
                                          "'-', not starting with '.' or '-'",
                                          quote(name)));
  }
  // An absent or empty image means kDefaultImage, which must still pass validName.
  if (image.empty()) image = kDefaultImage;
  if (!validName(image)) return errorResponse(400, fmt::format("invalid image name {}", quote(image)));
  if (password.size() > kMaxPassword) return errorResponse(400, "password too long");
  std::optional<std::string> initScript;
  // Whether init_script is present decides whether a script runs, not what it contains.
  if (body.contains("init_script")) {
    initScript = base64Decode(initB64);
    if (!initScript) return errorResponse(400, b64decodeError("init_script"));
  }

  // One file to inject: the client's path for messages, its checked components, decoded content
  // and final mode.
  struct Inject {
    std::string path;
    std::vector<std::string> parts;
    std::string content;
    mode_t mode;
  };
  std::vector<Inject> files;
  // A null "files" is treated like an absent one.
  if (body.contains("files") && !body["files"].is_null()) {
    if (!body["files"].is_array()) return errorResponse(400, "\"files\" must be an array");
    for (const auto& f : body["files"]) {
      if (!f.is_object()) return errorResponse(400, "each element of \"files\" must be an object");
      if (!f.contains("path") || !f["path"].is_string()) return errorResponse(400, "file \"path\" must be a string");
      if (!f.contains("content") || !f["content"].is_string()) {
        return errorResponse(400, "file \"content\" must be a string");
      }
      Inject in;
      in.path = f["path"].get<std::string>();
      in.mode = 0644;
      if (f.contains("mode")) {
        // Mode 0 keeps the default 0644; any other value keeps only the permission bits, so 04755
        // becomes 0755.
        if (!f["mode"].is_number_integer() || f["mode"].get<int64_t>() < 0 || f["mode"].get<int64_t>() > 07777) {
          return errorResponse(400, fmt::format("file {}: \"mode\" must be an integer from 0 to 4095", quote(in.path)));
        }
        int64_t md = f["mode"].get<int64_t>();
        // Set-id bits on files written for a client would be honoured for the service's own user.
        if (md != 0) in.mode = static_cast<mode_t>(md & 0777);
      }
      // "owner" is only type-checked here.
      if (f.contains("owner") && !f["owner"].is_string()) return errorResponse(400, "file \"owner\" must be a string");
      auto parts = splitInnerPath(in.path);
      if (!parts) return errorResponse(400, fmt::format("file {}: {}", quote(in.path), parts.error()));
      in.parts = std::move(*parts);
      auto content = base64Decode(f["content"].get<std::string>());
      if (!content) return errorResponse(400, b64decodeError(fmt::format("content of file {}", quote(in.path))));
      in.content = std::move(*content);
      files.push_back(std::move(in));
    }
  }

  // mu_ is held from the name check through saveState, so two creates of one name cannot both pass
  // lookup.
  std::unique_lock lock(mu_);
  if (lookup(name)) return errorResponse(409, fmt::format("ovra {} already exists", name));
  std::string imageDir = opts_.dataDir + "/images/" + image;
  struct stat st;
  if (::lstat(imageDir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
    return errorResponse(400, fmt::format("image {} not found", quote(image)));
  }
  std::string dir = vmDir(name);
  // A folder without a record is left over from a crash; it belongs to nobody.
  if (auto r = removeTree(dir); !r) return errorResponse(500, fmt::format("create ovra: {}", r.error()));
  if (Error e = mkdirAll(dir, 0700)) return errorResponse(500, fmt::format("create ovra: {}", e));
  // Removes the whole ovra folder, image copy and injected files included; each failure below
  // calls it before answering.
  auto rollback = [&] { (void)removeTree(dir); };
  if (auto r = copyTree(imageDir, dir + "/root"); !r) {
    rollback();
    return errorResponse(500, fmt::format("copy image: {}", r.error()));
  }
  {
    // The root is opened without following links, and every injected file is written beneath this
    // descriptor by its components.
    Fd root(::open((dir + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
      rollback();
      return errorResponse(500, fmt::format("create ovra: {}", osError("open", dir + "/root", errno)));
    }
    for (const Inject& f : files) {
      if (auto r = writeFileBeneath(root.get(), f.parts, f.content, f.mode); !r) {
        rollback();
        // A failure writing an injected file is answered 400 with that file named, and no ovra is
        // left behind.
        return errorResponse(400, fmt::format("file {}: {}", quote(f.path), r.error()));
      }
    }
  }

  Vm vm;
  vm.id = name;
  vm.name = name;
  // Both counters advance under mu_. instance tells this creation apart from a later ovra of the
  // same name, which runInit checks before reporting.
  vm.cid = nextCid_++;
  vm.status = "running";
  vm.image = image;
  vm.createdAt = nowRFC3339();
  vm.password = password.empty() ? randomPassword() : password;
  vm.instance = nextInstance_++;
  ojson data;
  data["status"] = "running";
  data["image"] = image;
  data["networking"] = !noNetwork;
  data["files"] = files.size();
  addReport(vm, "Ovra created and running", std::move(data));
  // The record is pushed before saving; if the save fails, it is popped and the folder removed, so
  // memory, state file and disk agree.
  vms_.push_back(vm);
  if (auto r = saveState(); !r) {
    vms_.pop_back();
    rollback();
    return errorResponse(500, fmt::format("save state: {}", r.error()));
  }
  lock.unlock();

  consoleLine(name, fmt::format("Creating ovra {} from image {}", name, image));
  if (noNetwork) consoleLine(name, "Networking disabled");
  for (const Inject& f : files) {
    consoleLine(name, fmt::format("Injected {} ({} bytes, mode {:04o})", f.path, f.content.size(), f.mode));
  }
  consoleLine(name, "Ovra is running");
  // vm is this function's own copy, so its instance is still readable after the lock is released.
  if (initScript) startInit(name, vm.instance, *initScript);
  return jsonResponse(201, vmJson(vm));
}

// Removes the record and saves state under mu_; on save failure the record is put back at the end
// of vms_. Stopping the init script, telling sessions and removing the folder happen after the
// lock is released.
HttpResponse Service::deleteVm(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(vms_.begin(), vms_.end(), [&](const Vm& v) { return v.id == id; });
    if (it == vms_.end()) return notFoundVm(id);
    Vm saved = *it;
    vms_.erase(it);
    if (auto r = saveState(); !r) {
      vms_.push_back(std::move(saved));
      return errorResponse(500, fmt::format("save state: {}", r.error()));
    }
  }
  // The record is already gone, so a running init script's result would fail lookup and not be
  // reported.
  stopInit(id);
  if (sessions_) sessions_->vmEvent(id, SessionHost::Event::Deleted);
  if (auto r = removeTree(vmDir(id)); !r) {
    // The record is gone; a leftover folder is cleared by the next create of that id.
    return HttpResponse{204, "", "", {}};
  }
  return HttpResponse{204, "", "", {}};
}

// Moves status: pause running→paused, resume paused or suspended→running, suspend running or
// paused→suspended, reboot running→running. Anything other than the first three takes the reboot
// branch, and messages.at then needs action to be one of the four names. A failed save restores
// the status and drops the report just added.
HttpResponse Service::vmAction(const std::string& id, const std::string& action) {
  SessionHost::Event ev;
  std::string before;
  {
    std::lock_guard lock(mu_);
    Vm* vm = lookup(id);
    if (!vm) return notFoundVm(id);
    before = vm->status;
    std::string next;
    auto conflict = [&](std::string_view need) {
      return errorResponse(409, fmt::format("cannot {} ovra {}: it is {} ({})", action, id, before, need));
    };
    if (action == "pause") {
      if (before != "running") return conflict("only a running ovra can be paused");
      next = "paused";
      ev = SessionHost::Event::Paused;
    } else if (action == "resume") {
      if (before != "paused" && before != "suspended") {
        return conflict("only a paused or suspended ovra can be resumed");
      }
      next = "running";
      ev = SessionHost::Event::Resumed;
    } else if (action == "suspend") {
      if (before != "running" && before != "paused") {
        return conflict("only a running or paused ovra can be suspended");
      }
      next = "suspended";
      // Suspend sends sessions the same Paused event as pause.
      ev = SessionHost::Event::Paused;
    } else {  // reboot
      if (before != "running") return conflict("only a running ovra can be rebooted");
      next = "running";
      ev = SessionHost::Event::Rebooted;
    }
    vm->status = next;
    ojson data;
    data["from"] = before;
    data["status"] = next;
    static const std::map<std::string, std::string> messages = {
        {"pause", "Ovra paused"}, {"resume", "Ovra resumed"}, {"suspend", "Ovra suspended"},
        {"reboot", "Ovra rebooted"}};
    addReport(*vm, messages.at(action), std::move(data));
    if (auto r = saveState(); !r) {
      vm->status = before;
      vm->reports.pop_back();
      return errorResponse(500, fmt::format("save state: {}", r.error()));
    }
  }
  // The reboot's init stop runs after the new status is saved and mu_ released, since stopInit
  // joins threads.
  if (action == "reboot") {
    consoleLine(id, "Rebooting: processes of the ovra are stopped");
    stopInit(id);
  }
  if (sessions_) sessions_->vmEvent(id, ev);
  static const std::map<std::string, std::string> lines = {
      {"pause", "Ovra paused"}, {"resume", "Ovra resumed"}, {"suspend", "Ovra suspended to disk"},
      {"reboot", "Ovra is running again after reboot"}};
  consoleLine(id, lines.at(action));
  ojson out;
  out["id"] = id;
  // Reboot and resume both answer "running", matching next above.
  out["status"] = action == "pause" ? "paused" : action == "suspend" ? "suspended" : "running";
  return jsonResponse(200, out);
}

}  // namespace ovra::devserver
