// Processes that clients run in an ovra over the shell channel: interactive shells in named,
// detachable sessions, and single commands with or without a pseudo-terminal. Each process gets
// one I/O thread that moves its output to the attached channel (or into a bounded backlog while
// nobody is attached), writes its input, applies window sizes and reports how it ended.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devserver/channel.h"
#include "devserver/channels.h"
#include "devserver/service.h"

namespace ovra::devserver {

struct Proc;

// What the first message of the shell channel asks for, decoded from the message alone. Checks of
// the service's state (the ovra exists and runs, the session exists) are the channel's.
struct ShellRequest {
  enum class Kind { Handoff, Exec, Shell, Attach };
  Kind kind = Kind::Shell;
  std::string handoff;  // Handoff: the request key set to true ("backup", "restore")
  std::string command;  // Exec: never empty
  bool pty = false;     // Exec
  std::string term = "xterm-256color";  // a plain terminal name, else this default
  unsigned cols = 80, rows = 24;        // 1..10000, else these defaults
  std::string session;                  // a valid name, or empty (Shell: one is picked)
  bool detach = false, root = false;    // Shell
};
// `init` is the first message parsed (an object); `handoffs` are the keys of the requests other
// handlers take, tried in this order. An error is the reason the channel is refused with.
Result<ShellRequest> decodeShellRequest(const ojson& init, const std::vector<std::string>& handoffs);

class Terminals : public SessionHost {
 public:
  explicit Terminals(Service& service);
  ~Terminals() override;
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  ojson list(const std::string& vmId) override;
  bool kill(const std::string& vmId, const std::string& name) override;
  void vmEvent(const std::string& vmId, Event ev) override;

  // Handlers of the shell channel: shells, commands, and the requests added below.
  ChannelFactory channelFactory();

  // Makes the handler of a shell-channel request that is neither a shell nor a command: chosen
  // when the first message holds `key` set to true (backup, restore). `init` is that message;
  // the handler receives every later message and the channel's end.
  using RequestFactory = std::function<std::shared_ptr<ChannelHandler>(const std::string& vmId, const ojson& init,
                                                                       std::shared_ptr<Channel> ch)>;
  void addRequest(std::string key, RequestFactory make);
  const std::map<std::string, RequestFactory>& requests() const { return requests_; }

  // Ends every process and waits for their I/O threads.
  void shutdown();

  // Output kept for a detached session, replayed on the next attach.
  static constexpr size_t kBacklogLimit = 256 << 10;
  // Largest binary message sent; clients read at most 32768 bytes per message.
  static constexpr size_t kMaxChunk = 32768;

  // Used by the channel handlers.
  Service& service() { return service_; }
  Result<std::shared_ptr<Proc>> startShell(const std::string& vmId, const std::string& name, const std::string& term,
                                           unsigned cols, unsigned rows, bool detachable, bool inRoot,
                                           std::shared_ptr<Channel> ch);
  Result<std::shared_ptr<Proc>> startExec(const std::string& vmId, const std::string& command, bool pty,
                                          const std::string& term, unsigned cols, unsigned rows,
                                          std::shared_ptr<Channel> ch);
  std::shared_ptr<Proc> findSession(const std::string& vmId, const std::string& name);
  // Takes a session out of the list while its process's end is still being reported.
  void unlist(const std::shared_ptr<Proc>& p);
  void finished(const std::shared_ptr<Proc>& p);

 private:
  struct StartRequest {
    std::string vmId;
    bool session = false;  // a named shell session rather than a single command
    std::string name;      // wanted session name; empty picks a free one
    std::vector<std::string> argv;
    std::string cwd;
    std::string home;
    bool pty = false;
    std::string term;
    unsigned cols = 80, rows = 24;
    bool detachable = false;
    std::shared_ptr<Channel> channel;  // attached from the start
  };
  Result<std::shared_ptr<Proc>> start(StartRequest req);
  std::string freeName(const std::string& vmId);

  Service& service_;
  std::map<std::string, RequestFactory> requests_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Proc>>> sessions_;  // vm -> name -> proc
  std::vector<std::shared_ptr<Proc>> all_;
  bool shuttingDown_ = false;
};

// Writes the ovra-open helper into `dir` (created if missing); processes in an ovra find it on
// their PATH.
Result<void> installOpenHelper(const std::string& dir);


}  // namespace ovra::devserver
