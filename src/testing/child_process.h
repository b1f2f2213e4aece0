// Running a terminal command for real in a child process: on a pseudo-terminal (or pipes), with
// its own configuration folder, against a scripted service on loopback.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "client/config.h"
#include "client/ws_channel_testpeer.h"

namespace ovra::testing {

// A configuration folder with a token, and the service URL, for the child to pick up.
class Sandbox {
 public:
  explicit Sandbox(const std::string& apiURL) {
    char tmpl[] = "/tmp/ovra-shell-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/config/ovra");
    std::ofstream(dir_ + "/config/ovra/token") << "tok-1\n";
    apiURL_ = apiURL;
  }
  ~Sandbox() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  std::string config() const { return dir_ + "/config"; }
  // Makes this process (a fresh child) use the sandbox.
  void enter() const {
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("OVRA_API_URL", apiURL_.c_str(), 1);
    client::initSettings();
  }

 private:
  std::string dir_;
  std::string apiURL_;
};

// A child process running `body`: its exit status is body's result, unless body ends the process
// itself. With a pty, standard input and output are the terminal; standard error always goes to
// a pipe of its own so it can be checked apart.
class Child {
 public:
  Child(const std::function<int()>& body, bool pty, unsigned short cols = 120, unsigned short rows = 30) {
    int errPipe[2], inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    EXPECT_EQ(::pipe(errPipe), 0);
    if (pty) {
      winsize ws{};
      ws.ws_col = cols;
      ws.ws_row = rows;
      pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    } else {
      EXPECT_EQ(::pipe(inPipe), 0);
      EXPECT_EQ(::pipe(outPipe), 0);
      pid_ = ::fork();
    }
    if (pid_ == 0) {
      ::dup2(errPipe[1], 2);
      if (!pty) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::close(inPipe[1]);
        ::close(outPipe[0]);
      }
      ::close(errPipe[0]);
      int rc = body();
      std::fflush(stdout);
      ::_exit(rc);
    }
    ::close(errPipe[1]);
    err_ = errPipe[0];
    if (!pty) {
      ::close(inPipe[0]);
      ::close(outPipe[1]);
      in_ = inPipe[1];
      out_ = outPipe[0];
    } else {
      in_ = out_ = master_;
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0 && out_ != in_) ::close(out_);
  }

  void type(const std::string& bytes) { ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void closeInput() {
    ::close(in_);
    in_ = -1;
  }
  int master() const { return master_; }
  // The terminal goes away (as when its window is closed): the child's reads of it fail.
  void hangUp() {
    ::close(master_);
    if (in_ == master_) in_ = -1;
    if (out_ == master_) out_ = -1;
    master_ = -1;
  }

  // Output seen so far, after waiting until it contains `needle` (or the time is up).
  std::string waitOutput(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!readSome(out_, output_, 50)) break;
    }
    return output_;
  }
  // Waits for the child to end; its exit status, or 1000 + signal number.
  int wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        break;
      }
      if (!readSome(out_, output_, 10)) ::usleep(10000);
    }
    while (readSome(out_, output_, 20)) {
    }
    while (readSome(err_, errors_, 20)) {
    }
    if (!reaped_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  // False at end of stream or on error; true when data came or the wait timed out.
  static bool readSome(int fd, std::string& into, int ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r <= 0) return r == 0;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1, in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string output_, errors_;
};

// A handler's body for a `Child`, run the way the entry point runs it: with the sandbox's
// configuration, its error's text (after `prefix`) on standard error and exit status 1.
inline std::function<int()> asMain(const Sandbox& box, std::function<Error()> handler, std::string prefix = "") {
  return [&box, handler = std::move(handler), prefix = std::move(prefix)] {
    box.enter();
    Error e = handler();
    if (e) std::fprintf(stderr, "%s%s\n", prefix.c_str(), e.message().c_str());
    return e ? 1 : 0;
  };
}

inline std::string apiURLOf(const client::wstest::ScriptedPeer& peer) {
  return "http://127.0.0.1:" + std::to_string(peer.port());
}

}  // namespace ovra::testing
