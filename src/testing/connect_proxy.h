// A scripted HTTP proxy for tests: accepts connections on a loopback port, records each CONNECT
// request head exactly as received, and either refuses with a canned status or opens the tunnel
// to the requested loopback port and copies bytes both ways until either side closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace ovra::testing {

class ConnectProxy {
 public:
  // refuseWith: a whole status line and headers ("HTTP/1.1 407 Proxy Authentication Required\r\n
  // \r\n"); empty: every CONNECT is granted.
  explicit ConnectProxy(std::string refuseWith = "") : refuse_(std::move(refuseWith)) {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : tunnels_) t.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request heads received so far, each up to and including the blank line.
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
      {
        std::lock_guard<std::mutex> l(mu_);
        heads_.push_back(head);
      }
      if (!refuse_.empty()) {
        ::send(c, refuse_.data(), refuse_.size(), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      // "CONNECT host:port HTTP/1.1": the tunnel always goes to that port on loopback.
      const auto sp = head.find(' ');
      const auto colon = head.rfind(':', head.find(' ', sp + 1));
      const int port = std::stoi(head.substr(colon + 1));
      int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        ::send(c, bad.data(), bad.size(), MSG_NOSIGNAL);
        ::close(c);
        ::close(up);
        continue;
      }
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      tunnels_.emplace_back([c, up] { splice(c, up); });
    }
  }
  static void splice(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  std::string refuse_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace ovra::testing
