// The process supervisor on its own: descriptors, back-pressure both ways, hang-up.
#include "devserver/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace ovra::devserver {
namespace {

// Runs the script through /bin/sh -c with a fixed PATH and working folder, so each test sees the
// same environment.
ChildSpec shell(const std::string& script, bool pty = false) {
  ChildSpec s;
  s.argv = {"/bin/sh", "-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  s.cwd = "/";
  s.pty = pty;
  return s;
}

// Collects output; can refuse to take more for a while, as a full channel does.
struct Collect : ChildSink {
  std::string out;  // read once run() has returned
  // Atomic because the test thread flips it while run() asks outputBlocked() on its own thread
  // once per loop turn.
  std::atomic<bool> blocked{false};
  std::atomic<int> drained{0};
  std::atomic<size_t> seen{0};
  void output(std::string_view d) override {
    out.append(d);
    seen += d.size();
  }
  bool outputBlocked() override { return blocked; }
  void inputDrained() override { ++drained; }
  int idleMillis() override { return 20; }
};

TEST(Supervisor, ProcessesGetOnlyTheirOwnDescriptors) {
  // Descriptors the service holds, inheritable or not, stay out of the process.
  int leaky = ::open("/dev/null", O_RDONLY);
  int sealed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leaky, 3);
  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty);
    // $$ is the shell's own pid, so this lists the shell's descriptors; tr joins them with spaces
    // so whole numbers like "0 1 2 " can be matched.
    auto c = Child::spawn(shell("ls /proc/$$/fd | tr '\\n' ' '", pty));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    Collect sink;
    int status = (*c)->run(sink);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(sink.out.find("0 1 2 "), std::string::npos) << sink.out;
    EXPECT_EQ(sink.out.find(std::to_string(leaky) + " "), std::string::npos) << sink.out;
  }
  ::close(leaky);
  ::close(sealed);
}

TEST(Supervisor, InputAndOutputKeepEveryByteInOrderUnderBackPressure) {
  auto c = Child::spawn(shell("cat"));
  ASSERT_TRUE(c.has_value());
  Child& child = **c;
  Collect sink;
  sink.blocked = true;  // the consumer is full: cat stops, its input backs up
  std::thread io([&] { child.run(sink); });
  std::string sent;
  bool heldBack = false;
  // 256 chunks of 32768 bytes make 8 MiB, far past kInputHigh (1 MiB), so some write() must return
  // true; chunk[0] = i marks each chunk's place, so reordering would show.
  for (int i = 0; i < 256; ++i) {
    std::string chunk(32768, static_cast<char>('a' + i % 26));
    chunk[0] = static_cast<char>(i);
    sent += chunk;
    heldBack |= child.write(chunk);
  }
  EXPECT_TRUE(heldBack) << "8 MiB queued without asking the sender to hold back";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // While blocked, run() leaves the output unread, so after 100 ms cat has stalled and not all
  // bytes can have arrived.
  EXPECT_LT(sink.seen.load(), sent.size());
  sink.blocked = false;
  // Clearing blocked alone is seen only on the next loop turn; wake() starts that turn now.
  child.wake();
  child.closeInput();
  io.join();
  // The queue went above the high mark and must have fallen below kInputLow (256 KiB) as cat
  // drained it.
  EXPECT_GE(sink.drained.load(), 1);
  ASSERT_EQ(sink.out.size(), sent.size());
  EXPECT_TRUE(sink.out == sent);
}

TEST(Supervisor, HangUpEndsTheSessionAndKillsWhatIgnoresIt) {
  struct Case {
    std::string script;
    int signal;
  };
  // The second script ignores SIGHUP, and its background sleep inherits that, so only the SIGKILL
  // after the grace period ends it.
  for (const Case& c : {Case{"echo ready; sleep 30", SIGHUP}, Case{"trap '' HUP; echo ready; sleep 30 & wait", SIGKILL}}) {
    SCOPED_TRACE(c.script);
    auto child = Child::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value());
    Collect sink;
    int status = 0;
    std::thread io([&] { status = (*child)->run(sink); });
    // Waits up to 10 s for "ready", so the hang-up arrives after the trap is in place.
    for (int i = 0; i < 1000 && sink.seen.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (*child)->hangUp(std::chrono::milliseconds(300));
    io.join();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
}

}  // namespace
}  // namespace ovra::devserver
