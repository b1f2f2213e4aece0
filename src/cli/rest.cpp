/*
 * Implements the CLI commands that need only REST requests to the service. Most commands resolve
 * the ovra id with client::getVMID, then send one request through request(), which accepts one
 * success status. They decode the body with a records decoder through decodeBody and print the
 * result. Every string taken from the service passes through shown() before it reaches the
 * terminal. createVM builds its JSON body by hand and then stores the new ovra as the default in
 * the client config. showConsole instead streams the body to stdout through a sink.
 */
#include "cli/rest.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/json_raw.h"
#include "base/quote.h"
#include "base/table.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/output.h"
#include "cli/records.h"
#include "client/api.h"
#include "client/config.h"

namespace ovra::cli {

using client::apiDo;
using client::apiURL;
using client::handleError;
using client::pathEscape;

namespace {

// The id is path-escaped, but the tail is appended as given, so callers pass tails such as
// "/pause" that need no escaping.
std::string vmURL(const std::string& id, std::string_view tail = "") {
  return apiURL() + "/api/v1/vms/" + pathEscape(id) + std::string(tail);
}

// One request, one accepted status: the shape every REST command shares.
Result<client::Response> request(std::string_view method, const std::string& url, long success,
                                 std::optional<std::string> body = std::nullopt) {
  // A transport failure is wrapped as "request failed"; it is checked before the status.
  auto resp = apiDo(method, url, std::move(body));
  if (!resp) return fail(wrap("request failed", resp.error()));
  // Any other status, even another 2xx, goes to handleError; deleteVM therefore fails on a 200
  // because it expects 204.
  if (resp->status != success) return fail(handleError(*resp));
  return resp;
}

Error decodeError(const Error& e) { return wrap("decode response", e); }

// What the service sent, as the terminal may show it (escapeControls).
std::string shown(std::string_view s) { return escapeControls(s); }

// Re-indented JSON keeps its own line breaks.
std::string shownLines(std::string_view s) { return escapeControls(s, /*keepLineFeeds=*/true); }

// A body that broke off part way cannot be decoded.
template <class T, class Decode>
Result<T> decodeBody(const client::Response& resp, Decode decode) {
  // A body that failed part way is reported before any parse is tried, so a truncated list is
  // never decoded.
  if (resp.bodyError) return fail(decodeError(resp.bodyError));
  auto v = decode(resp.body);
  if (!v) return fail(decodeError(v.error()));
  return std::move(*v);
}

// A list as a table: `none` when it is empty, else `header` and one row per item.
template <class T, class Row>
void printTable(const std::vector<T>& items, std::string_view none, std::string_view header, Row row) {
  // An empty list prints only the `none` text, with no header row.
  if (items.empty()) {
    out(none);
    return;
  }
  TableWriter tw;
  tw.write(header);
  for (const auto& item : items) tw.write(row(item));
  out(tw.flush());
}

// doneFormat is a runtime format string with one placeholder, filled with the escaped id once the
// expected status arrives.
Error lifecycle(VMIDConfig* cfg, std::string_view method, std::string_view action, long success,
                std::string_view doneFormat) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  auto resp = request(method, vmURL(*id, action), success);
  if (!resp) return resp.error();
  out(fmt::format(fmt::runtime(doneFormat), shown(*id)));
  return {};
}

// "~/" means the home directory; every other path is taken as it stands.
Result<std::string> expandHome(const std::string& path) {
  // Only a leading "~/" is expanded; "~" alone or "~user/x" is returned unchanged.
  if (!path.starts_with("~/")) return path;
  auto home = homeDir();
  if (!home) return fail(wrap("expand home dir", home.error()));
  // substr(1) keeps the slash, so with home "/h" the path "~/a" becomes "/h/a".
  return *home + path.substr(1);
}

}  // namespace

Error listVMs(ListConfig*) {
  auto resp = request("GET", apiURL() + "/api/v1/vms", 200);
  if (!resp) return resp.error();
  auto vms = decodeBody<std::vector<VMResponse>>(*resp, decodeVMList);
  if (!vms) return vms.error();
  printTable(*vms, "No ovras found\n", "ID\tNAME\tCID\tSTATUS\tIPv6 ADDRESS\n", [](const VMResponse& vm) {
    // An empty IPv6 address is shown as "-" so the column never stays blank.
    return fmt::format("{}\t{}\t{}\t{}\t{}\n", shown(vm.ID), shown(vm.Name), vm.CID, shown(vm.Status),
                       vm.IPv6Address.empty() ? "-" : shown(vm.IPv6Address));
  });
  return {};
}

Error getVM(VMIDConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  auto resp = request("GET", vmURL(*id), 200);
  if (!resp) return resp.error();
  auto vm = decodeBody<VMResponse>(*resp, decodeVM);
  if (!vm) return vm.error();
  outf("ID:      {}\n", shown(vm->ID));
  outf("Name:    {}\n", shown(vm->Name));
  outf("CID:     {}\n", vm->CID);
  outf("Status:  {}\n", shown(vm->Status));
  // The IPv6 line appears only when the service returned an address; the other lines always print.
  if (!vm->IPv6Address.empty()) outf("IPv6:    {}\n", shown(vm->IPv6Address));
  outf("Console: {}\n", shown(vm->ConsolePath));
  return {};
}

namespace {
// Shared by getReports and getStatus, which differ only in how much of the list they print.
Result<std::vector<ReportResponse>> fetchReports(VMIDConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return fail(id.error());
  auto resp = request("GET", vmURL(*id, "/reports"), 200);
  if (!resp) return fail(resp.error());
  auto reports = decodeBody<std::vector<ReportResponse>>(*resp, decodeReports);
  if (!reports) return fail(reports.error());
  return reports;
}
std::string reindented(const std::string& raw, std::string_view prefix) {
  // If re-indenting fails, the raw text is printed unchanged rather than reporting an error.
  auto pretty = json::indent(raw, prefix, "  ");
  return pretty ? *pretty : raw;
}
}  // namespace

Error getReports(VMIDConfig* cfg) {
  auto reports = fetchReports(cfg);
  if (!reports) return reports.error();
  if (reports->empty()) {
    out("No reports found\n");
    return {};
  }
  // Reports are numbered from 1 in the order the service returned them.
  int n = 0;
  for (const auto& r : *reports) {
    outf("[{}] {}\n", ++n, shown(r.Timestamp));
    outf("    Message: {}\n", shown(r.Message));
    // Only a missing or empty data member is skipped, so a JSON null prints as the text null.
    if (r.Data && !r.Data->empty()) outf("    Data: {}\n", shownLines(reindented(*r.Data, "    ")));
    out("\n");
  }
  return {};
}

Error getStatus(VMIDConfig* cfg) {
  auto reports = fetchReports(cfg);
  if (!reports) return reports.error();
  if (reports->empty()) {
    out("No status reported\n");
    return {};
  }
  // The last element of the returned list is shown as the current status.
  const auto& last = reports->back();
  outf("{}: {}\n", shown(last.Timestamp), shown(last.Message));
  if (last.Data && !last.Data->empty()) outf("{}\n", shownLines(reindented(*last.Data, "")));
  return {};
}

// Delete uses an empty action, so the request goes to the ovra's own URL, and expects 204 No
// Content.
Error deleteVM(VMIDConfig* cfg) { return lifecycle(cfg, "DELETE", "", 204, "Deleted ovra {}\n"); }
Error pauseVM(VMIDConfig* cfg) { return lifecycle(cfg, "POST", "/pause", 200, "Ovra {} paused\n"); }
Error resumeVM(VMIDConfig* cfg) { return lifecycle(cfg, "POST", "/resume", 200, "Ovra {} resumed\n"); }
Error suspendVM(VMIDConfig* cfg) { return lifecycle(cfg, "POST", "/suspend", 200, "Ovra {} suspended\n"); }
Error rebootVM(VMIDConfig* cfg) { return lifecycle(cfg, "POST", "/reboot", 200, "Ovra {} rebooting\n"); }

Error createVM(CreateConfig* cfg) {
  // Checked before any file is read or request sent.
  if (cfg->ID.empty()) return Error::New("ovra name is required");

  // Flag entries still hold "local:remote" in local and are split in the loop below; the other
  // entries already carry both paths.
  struct Injection { std::string local, remote; bool fromFlag; };
  std::vector<Injection> injections;
  for (const auto& v : cfg->Files) injections.push_back({v, "", true});
  if (cfg->Claude) {
    auto home = homeDir();
    if (!home) return wrap("get home dir", home.error());
    const std::pair<const char*, const char*> claude[] = {
        {"/.claude.json", ".claude.json"},
        {"/.claude/.credentials.json", ".claude/.credentials.json"},
    };
    for (const auto& [local, remote] : claude) {
      const std::string path = *home + local;
      // Each of these files is injected only if it exists; a missing one is skipped without a
      // message.
      if (::access(path.c_str(), F_OK) == 0) injections.push_back({path, remote, false});
    }
  }

  // The body is assembled by hand. Each optional member ends with a comma, and "name" is always
  // written, so the body never ends on a comma; password adds its own leading comma.
  std::string body = "{";
  if (cfg->DisableNetwork) body += "\"disable_networking\":true,";
  std::string files;
  std::string initScript;
  if (!cfg->Init.empty()) {
    auto path = expandHome(cfg->Init);
    if (!path) return path.error();
    auto content = readFile(*path);
    // The init script is read before any injected file, so its read error is reported first.
    if (!content) return errorf("read init script {}: {}", *path, content.error());
    initScript = base64Encode(*content);
    outf("Will run init script: {} ({} bytes)\n", *path, content->size());
  }
  for (auto& inj : injections) {
    if (inj.fromFlag) {
      // The split is at the first colon: "a:b:c" gives local "a" and remote "b:c". Home expansion
      // happens after the split, on the local part only.
      const auto colon = inj.local.find(':');
      if (colon == std::string::npos) {
        return newError("invalid file format {}, expected local:remote", quote(inj.local));
      }
      inj.remote = inj.local.substr(colon + 1);
      inj.local = inj.local.substr(0, colon);
      auto expanded = expandHome(inj.local);
      if (!expanded) return expanded.error();
      inj.local = *expanded;
    }
    auto content = readFile(inj.local);
    if (!content) return errorf("read file {}: {}", inj.local, content.error());
    // The first entry opens the array and later entries add commas; the closing bracket is added
    // when the array joins the body.
    files += files.empty() ? "[" : ",";
    files += "{\"path\":" + jsonString(inj.remote) + ",\"content\":" + jsonString(base64Encode(*content)) +
             ",\"mode\":420}";
    outf("Will inject {} -> {} ({} bytes)\n", inj.local, inj.remote, content->size());
  }
  if (!files.empty()) body += "\"files\":" + files + "],";
  if (!cfg->Image.empty()) body += "\"image\":" + jsonString(cfg->Image) + ",";
  if (!cfg->Init.empty()) body += "\"init_script\":" + jsonString(initScript) + ",";
  body += "\"name\":" + jsonString(cfg->ID);
  if (!cfg->Password.empty()) body += ",\"password\":" + jsonString(cfg->Password);
  body += "}";

  // Creation expects 201, and its response body is the new ovra record.
  auto resp = request("POST", apiURL() + "/api/v1/vms", 201, std::move(body));
  if (!resp) return resp.error();
  auto vm = decodeBody<VMResponse>(*resp, decodeVM);
  if (!vm) return vm.error();

  // A failed config save only warns: the ovra already exists, so the command still succeeds.
  client::Config conf = client::loadConfig();
  conf.DefaultVM = vm->ID;
  if (Error e = client::saveConfig(conf)) warnf("Warning: failed to save default ovra: {}\n", e);

  outf("Created ovra {} ({}) with CID {}\n", shown(vm->ID), shown(vm->Name), vm->CID);
  if (!vm->IPv6Address.empty()) outf("IPv6 Address: {}\n", shown(vm->IPv6Address));
  // The count includes the files added by the Claude option as well as those from the flag.
  if (!injections.empty()) outf("Injected {} file(s)\n", injections.size());
  out("\nOvra is booting. Watch console with:\n  ovra console\n\nOnce booted, open a shell with:\n  ovra shell\n");
  return {};
}

Error showConsole(VMIDConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  Error copyErr;
  bool copied = false;
  // Each chunk is written and flushed at once, so console output appears as it arrives. The
  // callback returns the write error, which stays empty while writes succeed.
  client::BodySink sink{200, [&](std::string_view chunk) -> Error {
                          copied = true;
                          if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size() ||
                              std::fflush(stdout) != 0) {
                            copyErr = osError("write", "/dev/stdout", errno);
                          }
                          return copyErr;
                        }};
  auto resp = apiDo("GET", vmURL(*id, "/console"), std::nullopt, &sink);
  if (!resp) {
    // Once output has started, a failure is the copy's own and is reported as it is.
    if (copied) return copyErr ? copyErr : resp.error();
    return wrap("request failed", resp.error());
  }
  // A failed status goes to handleError only after the request itself completed.
  if (resp->status != 200) return handleError(*resp);
  return {};
}

Error listImages(ListImagesConfig*) {
  // Unlike the other commands, this calls apiDo directly and builds its own failure message.
  auto resp = apiDo("GET", apiURL() + "/api/v1/images");
  if (!resp) return wrap("request failed", resp.error());
  if (resp->status != 200) {
    std::string text;
    // Only a string "error" member of an object body is used; otherwise the message is just
    // "failed: " with nothing after it.
    if (auto doc = json::parseFirst(resp->body); doc && doc->kind == json::Kind::Object) {
      if (const auto* e = doc->find("error"); e && e->kind == json::Kind::String) text = e->str();
    }
    return newError("failed: {}", text);
  }
  auto images = decodeBody<std::vector<ImageResponse>>(*resp, decodeImages);
  if (!images) return images.error();
  printTable(*images, "No images found. Use 'ovra-import' on the server to import a container image.\n",
             "NAME\tSIZE\tPATH\n", [](const ImageResponse& img) {
               return fmt::format("{}\t{}\t{}\n", shown(img.Name), formatSize(img.Size), shown(img.Path));
             });
  return {};
}

Error showPassword(PasswordConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  // A new password given on the command line implies a reset even without the reset flag.
  const bool reset = cfg->Reset || !cfg->Password.empty();
  if (!reset) {
    auto resp = request("GET", vmURL(*id, "/password"), 200);
    if (!resp) return resp.error();
    auto pw = decodeBody<PasswordResponse>(*resp, decodePassword);
    if (!pw) return pw.error();
    // An empty password from the service is reported as "No password set" rather than printed
    // blank.
    if (!pw->Password.empty()) outf("Password for ovra {}: {}\n", shown(*id), shown(pw->Password));
    else outf("No password set for ovra {}\n", shown(*id));
    return {};
  }
  std::optional<std::string> body;
  // Without a new password, the reset POST carries no body.
  if (!cfg->Password.empty()) body = "{\"password\":" + jsonString(cfg->Password) + "}";
  auto resp = request("POST", vmURL(*id, "/reset-password"), 200, std::move(body));
  if (!resp) return resp.error();
  auto pw = decodeBody<PasswordResponse>(*resp, decodePassword);
  if (!pw) return pw.error();
  outf("Password reset for ovra {}\n", shown(*id));
  outf("New password: {}\n", shown(pw->Password));
  return {};
}

Error listSessions(SessionsConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  auto resp = request("GET", vmURL(*id, "/sessions"), 200);
  if (!resp) return resp.error();
  auto sessions = decodeBody<std::vector<SessionInfo>>(*resp, decodeSessions);
  if (!sessions) return sessions.error();
  printTable(*sessions, "No active sessions\n", "NAME\tCOMMAND\tCREATED\tATTACHED\n", [](const SessionInfo& s) {
    // If the creation time cannot be converted to local time, the service's text is shown as it
    // stands.
    const std::string created = rfc3339ToLocalText(s.CreatedAt).value_or(s.CreatedAt);
    return fmt::format("{}\t{}\t{}\t{}\n", shown(s.Name), shown(s.Command), shown(created),
                       s.Attached ? "true" : "false");
  });
  return {};
}

Error killSession(SessionsKillConfig* cfg) {
  auto id = client::getVMID(cfg->VM);
  if (!id) return id.error();
  // The ovra id is resolved first, so an id lookup error is reported before a missing session
  // name.
  if (cfg->Name.empty()) return Error::New("session name is required");
  // The session name is path-escaped into the URL, and the request expects 204.
  auto resp = request("DELETE", vmURL(*id, "/sessions/" + pathEscape(cfg->Name)), 204);
  if (!resp) return resp.error();
  outf("Session {} killed\n", quote(cfg->Name));
  return {};
}

}  // namespace ovra::cli
