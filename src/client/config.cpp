#include "client/config.h"

#include <cstdlib>

#include "base/json_raw.h"
#include "base/text.h"
#include "client/paths.h"

namespace ovra::client {

const char* const kDefaultAPIURL = "https://api.ovra.example";

namespace {

std::string gAPIURL = kDefaultAPIURL;
std::string gAPIToken;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string getConfigDir() {
  std::string base = userConfigDir();
  if (base.empty()) {
    const std::string home = env("HOME");
    base = home.empty() ? ".config" : joinLocal(home, ".config");
  }
  return joinLocal(base, "ovra");
}

std::string getTokenPath() { return joinLocal(getConfigDir(), "token"); }
std::string getConfigPath() { return joinLocal(getConfigDir(), "config.json"); }

Error createConfigDir() { return mkdirAll(getConfigDir()); }

Error writeOwnerOnlyFile(const std::string& path, std::string_view content) {
  return writePrivateFile(path, content, false);
}

Config loadConfig() {
  Config cfg;
  std::string text;
  if (!readWholeFile(getConfigPath(), text)) return cfg;
  auto doc = json::parse(text);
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

void initSettings() {
  gAPIURL = kDefaultAPIURL;
  gAPIToken.clear();
  std::string token;
  if (readWholeFile(getTokenPath(), token)) gAPIToken = std::string(trimSpace(token));
  const std::string fromEnv = env("OVRA_API_URL");
  if (!fromEnv.empty()) {
    gAPIURL = fromEnv;
    return;
  }
  Config cfg = loadConfig();
  if (!cfg.APIURL.empty()) gAPIURL = cfg.APIURL;
}

}  // namespace ovra::client
