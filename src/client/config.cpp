#include "client/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "base/json_raw.h"
#include "base/text.h"
#include "client/private_files.h"

namespace ovra::client {

const char* const kDefaultAPIURL = "https://api.ovra.example";

namespace {

std::string gAPIURL = kDefaultAPIURL;
std::string gAPIToken;
Error gSettingsError;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// mkdir -p with the given mode for every folder it creates.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
  return {};
}

}  // namespace

std::string getConfigDir() {
  // The per-user configuration directory: an absolute XDG_CONFIG_HOME, else $HOME/.config.
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    const std::string home = env("HOME");
    base = home.empty() ? ".config" : home + "/.config";
  }
  return base + "/ovra";
}

std::string getTokenPath() { return getConfigDir() + "/token"; }
std::string getConfigPath() { return getConfigDir() + "/config.json"; }

Error createConfigDir() { return mkdirAll(getConfigDir(), 0700); }

Error writeOwnerOnlyFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return osError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return osError("close", path, errno);
  return {};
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
