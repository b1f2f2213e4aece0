// Every process the devserver starts for a user (init scripts, commands, shells) is started and
// watched here: it gets exactly the descriptors it is meant to have, its own session (so it and
// its children are signalled together), input and output moved with back-pressure both ways, and
// it is reaped and reported when it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devserver/fsutil.h"

namespace ovra::devserver {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is an absolute path
  std::vector<std::string> env;
  std::string cwd;
  // A pseudo-terminal for standard input, output and error (it becomes the controlling terminal),
  // else pipes: standard output and error share one.
  bool pty = false;
  // Without a terminal: a pipe for standard input, else /dev/null.
  bool input = true;
  unsigned cols = 80, rows = 24;
};

// What the I/O loop reports to the owner of a process. Called on the loop's thread only.
class ChildSink {
 public:
  virtual ~ChildSink() = default;
  virtual void output(std::string_view data) = 0;
  // While true the process's output is left where it is, which in time stops the process.
  virtual bool outputBlocked() { return false; }
  // The queued input fell below the low-water mark after write() had asked to hold back.
  virtual void inputDrained() {}
  // How long the loop may sleep when nothing happens, and what to do then.
  virtual int idleMillis() { return 250; }
  virtual void idle() {}
  // Called on every turn of the loop (deadlines and the like).
  virtual void tick() {}
};

class Child {
 public:
  static constexpr size_t kInputHigh = 1 << 20;
  static constexpr size_t kInputLow = 256 << 10;
  static constexpr size_t kReadChunk = 32768;

  static Result<std::shared_ptr<Child>> spawn(const ChildSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool pty() const { return pty_; }

  // Safe from any thread. Queues input for the process; true when the queue is now above the
  // high-water mark: the caller holds its source back until the sink's inputDrained().
  bool write(std::string data);
  // Closes the process's input once the queued input is written (no effect on a terminal).
  void closeInput();
  // Sends `sig` to every process of the child's session.
  void signal(int sig);
  // Hangs the session up (SIGHUP) and kills it (SIGKILL) if it is still running after `grace`.
  void hangUp(std::chrono::milliseconds grace);
  void resize(unsigned cols, unsigned rows);
  void wake();

  // Moves input and output until the process has ended, then reads what output is left without
  // waiting for background processes that still hold it. Returns the wait status. Run once, on a
  // thread of its own.
  int run(ChildSink& sink);

 private:
  Child() = default;
  void writeInput();
  bool readOutput(ChildSink& sink, std::string& buf);

  pid_t pid_ = -1;
  bool pty_ = false;
  bool reaped_ = false;
  Fd out_;   // terminal master, or the read end of the output pipe
  Fd in_;    // a duplicate of the master, or the write end of the input pipe; empty when closed
  Fd wake_;  // eventfd
  bool outOpen_ = true;

  std::mutex mu_;
  std::deque<std::string> input_;
  size_t inputBytes_ = 0;
  bool holding_ = false;  // write() asked the caller to hold back
  bool inputEof_ = false;
  std::optional<std::pair<unsigned, unsigned>> size_;
  int pendingSignal_ = 0;
  std::optional<std::chrono::steady_clock::time_point> killAt_;
};

// Sends `sig` to every process of the session whose leader is `sid` (job control puts a shell's
// jobs in process groups of their own, so the leader's group is not enough).
void signalSession(pid_t sid, int sig);

}  // namespace ovra::devserver
