// The REST side of the stand-in service: login sessions, tokens, ovras, their reports, console
// output and passwords, images and the session endpoints. It knows nothing of sockets: the server
// hands it parsed requests and writes back what it returns, which keeps the rules testable without
// a network and keeps Beast out of this file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ovra::devserver {

using ojson = nlohmann::ordered_json;

struct HttpRequest {
  std::string method;
  std::string target;         // path and query as sent
  std::string authorization;  // the Authorization header, possibly empty
  std::string host;           // the Host header, possibly empty
  std::optional<std::string> origin;  // the Origin header, when sent
  std::string body;
  // The connection's ports when the peer's address is a loopback address (0 otherwise): the
  // login approval uses them to find out which local user sent it.
  uint16_t localPort = 0;
  uint16_t loopbackPeerPort = 0;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // empty for a response without a body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the ovras' lifecycle means for the processes running in them. Implemented by the terminal
// sessions; absent until those exist.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Array of {name, command, created_at, attached}.
  virtual ojson list(const std::string& vmId) = 0;
  // Ends the session's processes. False when there is no such session.
  virtual bool kill(const std::string& vmId, const std::string& name) = 0;
  enum class Event { Paused, Resumed, Rebooted, Deleted };
  virtual void vmEvent(const std::string& vmId, Event ev) = 0;
};

struct ServiceOptions {
  std::string dataDir;
  std::string baseURL;  // what clients use as OVRA_API_URL; login pages link to it
  // Completes a login on its first poll, when the poll comes from the user running the service.
  bool autoApprove = false;
  // Host names the login pages and requests answer to besides loopback names and addresses, this
  // machine's own names and the host of baseURL (host_check.h).
  std::vector<std::string> allowedHosts;
  std::chrono::seconds initTimeout{300};
  // Folder put in front of PATH for processes in an ovra (holds the ovra-open helper).
  std::string helperDir;
};

// An ovra as the channel side needs it.
struct VmPlace {
  std::string id;
  std::string status;
  std::string root;  // absolute path of the ovra's folder
  std::string dir;   // the service's own folder for the ovra: holds root and what it keeps beside it
};

struct InitState;

class Service {
 public:
  explicit Service(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates the data folder layout, loads the saved state and the tokens, and makes the default
  // image on first start.
  Result<void> open();

  HttpResponse handle(const HttpRequest& req);

  // Whether an Authorization header carries a token this service issued.
  bool authorized(std::string_view authorizationHeader);

  std::optional<VmPlace> findVm(const std::string& id);

  // Appends to the ovra's console log (used for output of its processes).
  void consoleWrite(const std::string& id, std::string_view text);

  void setSessionHost(SessionHost* host) { sessions_ = host; }

  // Stops init scripts still running. Called on shutdown; also run by the destructor.
  void shutdown();

  const ServiceOptions& options() const { return opts_; }
  // Set once the listening address is known, before requests are served.
  void setBaseURL(std::string url) { opts_.baseURL = std::move(url); }

  // Environment for a process started in an ovra (HOME is the ovra's folder, PATH starts with the
  // helper folder).
  std::vector<std::string> processEnv(const std::string& vmId, const std::string& root,
                                      const std::string& term) const;

 private:
  struct Report {
    std::string timestamp;
    std::string message;
    ojson data;  // null when absent
  };
  struct Vm {
    std::string id;
    std::string name;
    uint32_t cid = 0;
    std::string status;
    std::string image;
    std::string createdAt;
    std::string password;
    uint64_t instance = 0;  // tells a recreated ovra of the same id from the old one
    std::vector<Report> reports;
  };
  struct LoginSession {
    std::chrono::steady_clock::time_point created;
    bool approved = false;
  };

  HttpResponse route(const HttpRequest& req, const std::vector<std::string>& path,
                     const std::map<std::string, std::string>& query);
  HttpResponse loginSession();
  HttpResponse loginPoll(const HttpRequest& req, const std::map<std::string, std::string>& query);
  // A 403 answer when the request's Host does not name this service; nullopt when it does.
  std::optional<HttpResponse> refuseForeignHost(const HttpRequest& req, bool page);
  HttpResponse loginPage(const std::map<std::string, std::string>& query);
  HttpResponse loginApprove(const HttpRequest& req);
  HttpResponse listVms();
  HttpResponse createVm(const HttpRequest& req);
  HttpResponse getVm(const std::string& id);
  HttpResponse deleteVm(const std::string& id);
  HttpResponse vmAction(const std::string& id, const std::string& action);
  HttpResponse reports(const std::string& id);
  HttpResponse console(const std::string& id);
  HttpResponse password(const std::string& id);
  HttpResponse resetPassword(const std::string& id, const HttpRequest& req);
  HttpResponse images();
  HttpResponse sessionsList(const std::string& id);
  HttpResponse sessionsKill(const std::string& id, const std::string& name);

  // Callers hold mu_.
  Vm* lookup(const std::string& id);
  ojson vmJson(const Vm& vm) const;
  void addReport(Vm& vm, std::string message, ojson data);
  Result<void> saveState();
  Result<void> saveTokens();
  std::string vmDir(const std::string& id) const;
  std::string consolePath(const std::string& id) const;
  void consoleLine(const std::string& id, std::string_view text);

  void startInit(const std::string& id, uint64_t instance, const std::string& script);
  void runInit(InitState* st, std::string scriptPath, std::string root);
  void stopInit(const std::string& id);
  void reapInitThreads();

  ServiceOptions opts_;
  std::mutex mu_;
  std::vector<Vm> vms_;
  uint32_t nextCid_ = 3;
  uint64_t nextInstance_ = 1;
  std::vector<std::string> tokenHashes_;  // hex BLAKE2b-256 of each token
  std::vector<std::string> tokenCreated_;
  std::map<std::string, LoginSession> logins_;
  std::mutex initMu_;
  std::vector<std::unique_ptr<InitState>> inits_;
  std::mutex consoleMu_;
  SessionHost* sessions_ = nullptr;
  bool shutDown_ = false;
};

// Helpers shared with the channel side and the tests.
std::string nowRFC3339();
std::string randomHex(size_t bytes);
std::string tokenHash(std::string_view token);
// Percent-decoding of one path segment or query component; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
ojson errorBody(std::string_view text);
HttpResponse jsonResponse(int status, const ojson& body);
HttpResponse errorResponse(int status, std::string_view text);

}  // namespace ovra::devserver
