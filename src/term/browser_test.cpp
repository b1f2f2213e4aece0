/*
 * Tests the POSIX browser opener and PATH lookup by writing small xdg-open shell scripts into a
 * per-test temporary folder and putting that folder first on PATH. The fixture saves PATH in SetUp
 * and sets it again in TearDown, so each test may overwrite it. The scripts report what they
 * received by writing files. The tests poll for those files because openBrowser does not wait for
 * the opener. zombieChildren reads /proc to check that finished openers get reaped.
 */
#include "term/browser.h"

#include <termios.h>
#include <dirent.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace ovra::term {
namespace {

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  // An opener on PATH that records each argument on a line of its own.
  void installOpener() {
    const std::string script = dir_ + "/bin/xdg-open";
    std::filesystem::create_directories(dir_ + "/bin");
    // The script writes args.tmp and then renames it to args. waitForArgs, which only checks that
    // args exists, therefore never reads a half-written file.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir_
                          << "/args.tmp\nmv " << dir_ << "/args.tmp " << dir_ << "/args\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str(), 1);
  }
  // Polls up to 500 times at 10 ms, about five seconds. If the file never appears, the stream
  // fails and an empty string comes back, which fails the comparison instead of hanging.
  std::string waitForArgs() {
    const std::string path = dir_ + "/args";
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts processes in /proc whose parent is this process and whose state is Z, meaning exited
  // but not yet waited for.
  static int zombieChildren() {
    int count = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      // The last ')' is used because the command name may itself hold ')' or blanks. State and
      // parent pid follow after one blank, hence close + 2.
      std::istringstream rest(line.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == me && state == "Z") ++count;
    }
    return count;
  }
  ovra::testing::TempDir tmp_;
  // Initialised from tmp_, which is declared first and so is already constructed when dir_ is
  // built.
  const std::string dir_ = tmp_.path();
  std::string oldPath_;
};

TEST_F(BrowserTest, UrlReachesTheOpenerAsOneUnchangedArgument) {
  installOpener();
  // Blanks, quotes, $(...), backticks, | and ; must all arrive verbatim. A shell in between would
  // split the argument or run the touch and create pwned.
  const std::string url = "https://example.com/a b?x=\"1\"&y='$(touch " + dir_ + "/pwned)';`id`|;";
  ASSERT_FALSE(openBrowser(url));
  EXPECT_EQ(waitForArgs(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
  // The opener is reaped once it is done.
  for (int i = 0; i < 200 && zombieChildren() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reaping happens in the background, so the loop above allows up to 200 × 10 ms before the count
  // must be zero.
  EXPECT_EQ(zombieChildren(), 0);
}

TEST_F(BrowserTest, MissingOpenerIsAnErrorAndTheShellVariantAsksTheUser) {
  ::setenv("PATH", (dir_ + "/empty").c_str(), 1);
  // PATH names only a folder that does not exist, so no opener is found and an error (true) comes
  // back.
  EXPECT_TRUE(openBrowser("https://example.com/"));

  int master, slave;
  // A pseudo-terminal gives RawMode a real terminal to switch, so the active() and ICANON checks
  // below have something to observe.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto raw = RawMode::enable(slave);
  ASSERT_TRUE(raw.has_value());
  // Standard output goes to a pipe for the duration.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Descriptor 1 is saved and pointed at the pipe, because the prompt is written to descriptor 1
  // directly. It is put back before the pipe is read.
  int savedOut = ::dup(1);
  ::dup2(p[1], 1);
  openURLInBrowser("https://example.com/login", &*raw);
  ::dup2(savedOut, 1);
  ::close(savedOut);
  ::close(p[1]);
  char buf[256];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\r\nPlease open: https://example.com/login\r\n");
  // Raw mode is back on afterwards.
  EXPECT_TRUE(raw->active());
  termios t{};
  ::tcgetattr(slave, &t);
  // Raw mode clears ICANON. Finding it cleared shows that reapply changed the terminal itself, not
  // just a flag.
  EXPECT_FALSE(t.c_lflag & ICANON);
  raw->restore();
  ::close(master);
  ::close(slave);
}

TEST_F(BrowserTest, OnlyWebURLsReachTheOpener) {
  // An opener that appends every URL it is given to a log.
  std::filesystem::create_directories(dir_ + "/bin");
  const std::string log = dir_ + "/opened";
  // The script appends with >>, so any refused URL that got through would show up as an extra
  // line.
  std::ofstream(dir_ + "/bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << log << "\n";
  ::chmod((dir_ + "/bin/xdg-open").c_str(), 0755);
  ::setenv("PATH", (dir_ + "/bin:/usr/bin:/bin").c_str(), 1);
  // Other schemes, upper-case FILE, a leading blank, an option-like string, single-slash http and
  // the empty string must each be refused by the scheme check.
  for (const char* refused : {"file:///etc/passwd", "FILE:///etc/shadow", "javascript:alert(1)", "ssh://h/x",
                              "smb://h/share", " https://x", "--help", "http:/x", ""}) {
    const Error e = openBrowser(refused);
    EXPECT_EQ(e.message(), "only http and https URLs are opened") << refused;
  }
  // An upper-case scheme is accepted and must reach the opener as given, not lowered.
  const std::string good = "HTTPS://example.com/login?x=1";
  ASSERT_FALSE(openBrowser(good));
  std::string seen;
  // Polls until the first line appears, then reads the whole log to check it holds that line
  // alone.
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    std::ifstream in(log);
    std::getline(in, seen);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), good + "\n");
}

TEST_F(BrowserTest, LookPathFindsOnlyExecutableFiles) {
  std::filesystem::create_directories(dir_ + "/a");
  std::filesystem::create_directories(dir_ + "/b/tool");  // a folder of that name does not count
  std::ofstream(dir_ + "/a/tool") << "x";                 // not executable
  std::ofstream(dir_ + "/c") << "x";
  std::filesystem::create_directories(dir_ + "/d");
  std::ofstream(dir_ + "/d/tool") << "#!/bin/sh\n";
  ::chmod((dir_ + "/d/tool").c_str(), 0755);
  ::setenv("PATH", (dir_ + "/a:" + dir_ + "/b:" + dir_ + "/d").c_str(), 1);
  // The search runs through a, b, d in PATH order and must pass over a/tool (no execute bit) and
  // b/tool (a folder) to reach d/tool.
  EXPECT_EQ(lookPath("tool"), dir_ + "/d/tool");
  // A name found nowhere gives the empty string.
  EXPECT_EQ(lookPath("nothere"), "");
}

}  // namespace
}  // namespace ovra::term
