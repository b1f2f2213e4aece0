#include "client/config.h"

#include <fcntl.h>

#include <cstdlib>

#include "base/json_raw.h"
#include "base/os.h"
#include "base/text.h"
#include "client/private_files.h"

namespace ovra::client {

const char* const kDefaultAPIURL = "https://api.ovra.example";

namespace {

std::string gAPIURL = kDefaultAPIURL;
std::string gAPIToken;
Error gSettingsError;

}  // namespace

std::string getConfigDir() {
  // The per-user configuration directory: on Windows the roaming application-data folder, on
  // Linux an absolute XDG_CONFIG_HOME; else $HOME/.config.
  std::string base = appDataDir();
  if (base.empty() && kPathSeparator == '/') base = env("XDG_CONFIG_HOME");
  if (base.empty() || !(base[0] == '/' || kPathSeparator == '\\')) {
    // No per-user folder the platform names: HOME/.config, else .config in the working folder.
    const std::string home = env("HOME");
    base = home.empty() ? ".config" : joinPath(home, ".config");
  }
  return joinPath(base, "ovra");
}

std::string getTokenPath() { return joinPath(getConfigDir(), "token"); }
std::string getConfigPath() { return joinPath(getConfigDir(), "config.json"); }

Error createConfigDir() { return mkdirAll(getConfigDir(), 0700); }

Error writeOwnerOnlyFile(const std::string& path, std::string_view content) {
  auto f = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return f.error();
  if (Error e = writeAll(f->get(), content, path)) return e;
  if (int e = f->close()) return osError("close", path, e);
  return {};
}

Config loadConfig() {
  Config cfg;
  auto text = readFile(getConfigPath());
  if (!text) return cfg;
  auto doc = json::parse(*text);
  if (!doc || doc->kind != json::Kind::Object) return cfg;
  // Keys match case-insensitively (the last one wins), and a member of the wrong type is skipped,
  // so one bad member never costs the user the other setting.
  if (const auto* v = doc->find("default_vm"); v && v->kind == json::Kind::String) cfg.DefaultVM = v->str();
  if (const auto* v = doc->find("api_url"); v && v->kind == json::Kind::String) cfg.APIURL = v->str();
  return cfg;
}

std::string encodeConfig(const Config& cfg) {
  std::string out;
  if (!cfg.DefaultVM.empty()) out += "\n  \"default_vm\": " + jsonString(cfg.DefaultVM);
  if (!cfg.APIURL.empty()) {
    if (!out.empty()) out += ",";
    out += "\n  \"api_url\": " + jsonString(cfg.APIURL);
  }
  if (out.empty()) return "{}";
  return "{" + out + "\n}";
}

Error saveConfig(const Config& cfg) {
  if (Error e = createConfigDir()) return e;
  if (Error e = checkPrivateDir(getConfigDir())) return e;
  return writeOwnerOnlyFile(getConfigPath(), encodeConfig(cfg));
}

Result<std::string> getVMID(const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  Config cfg = loadConfig();
  if (!cfg.DefaultVM.empty()) return cfg.DefaultVM;
  return fail(Error::New(
      "no ovra specified and no default ovra configured (use -vm flag or run 'create' first)"));
}

const std::string& apiURL() { return gAPIURL; }
const std::string& apiToken() { return gAPIToken; }
const Error& settingsError() { return gSettingsError; }

void initSettings() {
  gAPIURL = kDefaultAPIURL;
  gAPIToken.clear();
  gSettingsError = {};
  // Anyone who can write these could send the token to a service of their choosing, or read it.
  if (Error e = checkPrivateDir(getConfigDir())) {
    gSettingsError = e;
    return;
  }
  auto token = readPrivateFile(getTokenPath(), /*followLinks=*/false);
  auto config = readPrivateFile(getConfigPath(), /*followLinks=*/true);
  if (!token || !config) {
    gSettingsError = !token ? token.error() : config.error();
    return;
  }
  if (*token) gAPIToken = std::string(trimSpace(**token));
  const std::string fromEnv = env("OVRA_API_URL");
  if (!fromEnv.empty()) {
    gAPIURL = fromEnv;
    return;
  }
  Config cfg = loadConfig();
  if (!cfg.APIURL.empty()) gAPIURL = cfg.APIURL;
}

}  // namespace ovra::client
