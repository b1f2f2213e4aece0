// A scripted HTTP/1.1 peer for tests: accepts connections on a loopback port, records each request
// exactly as received and answers with the next canned response.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"

namespace ovra::testing {

// HttpPeer's constructor opens a loopback listener and starts one thread that serves connections
// one at a time. For each connection it reads until the headers and Content-Length bytes of body
// have arrived, stores a RecordedRequest and sends the oldest queued answer, or a bare 500 when
// the queue is empty. The queueing methods, requests() and that thread share the deque, map and
// vector under mu_. Flood entries are keyed by absolute answer number, so queue answers in the
// order requests will arrive.
struct RecordedRequest {
  std::string method, target, headers, body;  // headers: raw header block, lower-cased names
  std::string header(const std::string& lowerName) const {
    const std::string key = "\n" + lowerName + ": ";
    // Prefixing "\n" lets the first header match like the rest. For headers "host: a\r\n" and key
    // "\nhost: ", pos is 0 and start is 0+7-1=6, giving "a".
    const auto pos = ("\n" + headers).find(key);
    if (pos == std::string::npos) return "<absent>";
    const auto start = pos + key.size() - 1;
    return headers.substr(start, headers.find("\r\n", start) - start);
  }
  bool has(const std::string& lowerName) const { return header(lowerName) != "<absent>"; }
};

class HttpPeer {
 public:
  HttpPeer() {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpPeer() {
    // stop_ is set before the shutdown, so when accept fails and loop() returns, the loop does not
    // start again; join then waits for any answer in progress.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Queue a full response: status line, headers and body are built from the arguments.
  void respond(int status, const std::string& body, const std::string& extraHeaders = "") {
    std::lock_guard<std::mutex> l(mu_);
    responses_.push_back("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
  }
  // Queue an answer sent exactly as given (a broken or unusual one).
  void respondRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> l(mu_);
    responses_.push_back(bytes);
  }
  // Queue an answer whose body is `piece` sent `count` times after `head` (then `tail`), for as
  // long as the client keeps reading; floodSent() tells how many pieces went out.
  void respondFlood(const std::string& head, const std::string& piece, size_t count, const std::string& tail = "") {
    std::lock_guard<std::mutex> l(mu_);
    responses_.push_back(head);
    // The queue position plus answered_ gives the absolute answer number that loop() compares
    // against. With 2 answered and an empty queue, size is 1 and the key is 0+2=2.
    floods_[responses_.size() - 1 + answered_] = Flood{piece, count, tail};
  }
  size_t floodSent() const { return floodSent_.load(); }
  std::vector<RecordedRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t headerEnd = std::string::npos;
      size_t need = 0;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos) {
          headerEnd = data.find("\r\n\r\n");
          if (headerEnd != std::string::npos) {
            std::string lower = data.substr(0, headerEnd);
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const auto cl = lower.find("content-length: ");
            // 16 is the length of "content-length: ". With no such header the body length is 0.
            need = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16));
          }
        }
        // Without this break, reading goes on until the client closes or recv fails.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + need) break;
      }
      RecordedRequest r;
      // With no blank line received, the request is recorded empty but is still answered.
      if (headerEnd != std::string::npos) {
        const auto lineEnd = data.find("\r\n");
        const std::string line = data.substr(0, lineEnd);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        r.method = line.substr(0, sp1);
        // The target lies between the first and last space, so "GET /a HTTP/1.1" gives "/a".
        r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // The appended "\r\n" ends the last line like the others, so header() can find where its
        // value stops.
        std::string hdrs = data.substr(lineEnd + 2, headerEnd - lineEnd - 2) + "\r\n";
        // lower-case the names only
        size_t pos = 0;
        while (pos < hdrs.size()) {
          const auto colon = hdrs.find(':', pos);
          const auto eol = hdrs.find("\r\n", pos);
          // Stops at the first line with no colon before its end; names after it stay as received.
          if (colon == std::string::npos || colon > eol) break;
          for (size_t k = pos; k < colon; ++k) hdrs[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(hdrs[k])));
          pos = eol + 2;
        }
        r.headers = hdrs;
        r.body = data.substr(headerEnd + 4);
      }
      std::string resp;
      std::optional<Flood> flood;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(r);
        if (!responses_.empty()) {
          resp = responses_.front();
          responses_.pop_front();
          if (auto f = floods_.find(answered_); f != floods_.end()) {
            flood = f->second;
            floods_.erase(f);
          }
          ++answered_;
        } else {
          resp = "HTTP/1.1 500 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
      }
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      if (flood) {
        // floodSent_ is reset per flood and counts only pieces sent in full. Once the client stops
        // reading, the rest and the tail are dropped.
        floodSent_ = 0;
        bool open = true;
        for (size_t i = 0; open && i < flood->count; ++i) {
          open = sendAll(c, flood->piece);
          if (open) ++floodSent_;
        }
        if (open) sendAll(c, flood->tail);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  static bool sendAll(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL makes a closed client give an error instead of SIGPIPE; partial sends loop
      // until every byte is out.
      const ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  struct Flood {
    std::string piece;
    size_t count = 0;
    std::string tail;
  };
  std::map<size_t, Flood> floods_;  // by the index of the answer they belong to
  // Counts only queued answers taken; the 500 fallback does not advance it.
  size_t answered_ = 0;
  std::atomic<size_t> floodSent_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> responses_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace ovra::testing
