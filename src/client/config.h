// Where the service is, who the user is, and which ovra a command addresses.
#pragma once

#include <string>

#include "base/error.h"

namespace ovra::client {

// The content of config.json. Empty fields are omitted when saved.
struct Config {
  std::string DefaultVM;  // "default_vm"
  std::string APIURL;     // "api_url"
};

// $XDG_CONFIG_HOME/ovra, else $HOME/.config/ovra, else .config/ovra (relative).
std::string getConfigDir();
std::string getTokenPath();
std::string getConfigPath();

// Never fails: a missing, unreadable or malformed file gives an empty record; a member of the
// wrong type is skipped and the others kept.
Config loadConfig();
// Creates the folder (0700) and writes the indented JSON (0600).
Error saveConfig(const Config& cfg);

// The indented JSON form written to config.json ("{}" when both fields are empty).
std::string encodeConfig(const Config& cfg);
// Creates the configuration folder (0700, parents included).
Error createConfigDir();
// Writes a file created owner-only (0600), truncating an existing one.
Error writeOwnerOnlyFile(const std::string& path, std::string_view content);

// The ovra given on the command line, else default_vm, else an error.
Result<std::string> getVMID(const std::string& flagValue);

// Process-wide settings, resolved once by initSettings() at start-up and read-only afterwards
// (so any thread may read them without a lock).
const std::string& apiURL();
const std::string& apiToken();
void initSettings();
// What the last initSettings() refused: a configuration folder, token file or config.json that
// someone else could have written (private_files.h). The settings then stay at their defaults,
// and the program does not run.
const Error& settingsError();

// The built-in service URL used when neither OVRA_API_URL nor api_url names one.
extern const char* const kDefaultAPIURL;

}  // namespace ovra::client
