/*
 * Checks parseProxySpec's accepted forms and refusals, the exact init message and the log line
 * format, then runs proxyVM in a child process. Argument errors are checked against a service
 * address with nothing behind it. A scripted service peer is used to watch the bytes of a proxy
 * channel both ways, the empty message that reports a half-close, the exit message, the close
 * code, and the shutdown on SIGINT or SIGTERM.
 */
#include "cli/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>

#include "cli/channel_command_test.h"

namespace ovra::cli {
namespace {

TEST(ProxySpec, Forms) {
  struct Case {
    std::string spec;
    int local;
    std::string host;
    std::uint32_t remote;
  };
  // In "  81:x y:90z" the blanks before 81 are skipped, the host keeps its inner space, and the z
  // after 90 is ignored.
  const Case cases[] = {
      {"8080", 8080, "localhost", 8080},
      {"8080:80", 8080, "localhost", 80},
      {"5432:db:5432", 5432, "db", 5432},
      {"1:10.0.0.7:65535", 1, "10.0.0.7", 65535},
      // A port field is read from its start: blanks, a sign, digits; the rest is ignored.
      {"8080abc", 8080, "localhost", 8080},
      {"+80", 80, "localhost", 80},
      {"  81:x y:90z", 81, "x y", 90},
  };
  for (const auto& c : cases) {
    auto got = parseProxySpec(c.spec);
    ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error().message();
    EXPECT_EQ(got->localPort, c.local) << c.spec;
    EXPECT_EQ(got->remoteHost, c.host) << c.spec;
    EXPECT_EQ(got->remotePort, c.remote) << c.spec;
  }
}

TEST(ProxySpec, Refusals) {
  // The long digit run cannot overflow: readPort stops growing the value once it passes 65535
  // (99999 after five digits), and the range check then refuses it. An empty spec splits into one
  // empty field with no digits. Four fields are refused before any field is read, with the spec
  // quoted and its tab escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "invalid port: 0"},
      {"65536", "invalid port: 65536"},
      {"-80", "invalid port: -80"},
      {"http", "invalid port: http"},
      {"99999999999999999999999", "invalid port: 99999999999999999999999"},
      {"", "invalid port: "},
      {"70000:80", "invalid local port: 70000"},
      {"80:x", "invalid remote port: x"},
      {"80:0", "invalid remote port: 0"},
      {"x:db:80", "invalid local port: x"},
      {"80::90", "remote host cannot be empty"},
      {"80:db:", "invalid remote port: "},
      {"a:b:c:d", R"(invalid proxy spec "a:b:c:d", expected <port>, <local>:<remote>, or <local>:<host>:<remote>)"},
      {"1:2:3:\t", R"(invalid proxy spec "1:2:3:\t", expected <port>, <local>:<remote>, or <local>:<host>:<remote>)"},
  };
  for (const auto& [spec, want] : cases) {
    auto got = parseProxySpec(spec);
    ASSERT_FALSE(got.has_value()) << spec;
    EXPECT_EQ(got.error().message(), want) << spec;
  }
}

TEST(ProxyMessages, InitMessageAndLogLine) {
  EXPECT_EQ(proxyInitMessage("localhost", 8080), R"({"proxy_host":"localhost","proxy_port":8080})");
  EXPECT_EQ(proxyInitMessage("d\"b", 1), R"({"proxy_host":"d\"b","proxy_port":1})");
  const std::string line = proxyLogLine("Accept error: boom");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Accept error: boom\n)"))) << line;
}

// The config is taken by value, so the pointer proxyVM receives refers to a copy owned by this
// call.
Error runProxy(ProxyConfig cfg) { return proxyVM(&cfg); }

// Runs the command in a child and prints its error, as the entry point would.
std::function<int()> proxyMain(const Sandbox& box, ProxyConfig cfg) {
  // Errors come back prefixed with "Error: ", which is what the expectations below compare
  // against.
  return asMain(box, [cfg] { return runProxy(cfg); }, "Error: ");
}

TEST(ProxyStart, EmptySpecIsRefusedBeforeTheOvraIsResolved) {
  // No default ovra: the missing spec is still what is reported.
  Sandbox box("http://127.0.0.1:1");
  // ProxyConfig's fields are VM then Spec. The spec is checked before the ovra is resolved, and
  // the ovra before the spec is parsed, so the third case needs a named ovra to reach the parse
  // error.
  Child empty(proxyMain(box, ProxyConfig{}), false);
  EXPECT_EQ(empty.wait(), 1);
  EXPECT_EQ(empty.errors(),
            "Error: port spec is required: <port>, <local>:<remote>, or <local>:<host>:<remote>\n");
  Child noVM(proxyMain(box, ProxyConfig{"", "8080"}), false);
  EXPECT_EQ(noVM.wait(), 1);
  EXPECT_THAT(noVM.errors(), HasSubstr("no ovra specified and no default ovra configured"));
  Child bad(proxyMain(box, ProxyConfig{"vm1", "80::90"}), false);
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_EQ(bad.errors(), "Error: remote host cannot be empty\n");
}

// Binding to port 0 lets the system choose a free loopback port; the number is read back and the
// socket closed so the proxy can listen there.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Up to 100 tries 20 ms apart, about two seconds, before giving up with -1.
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::usleep(20000);
  }
  ::close(fd);
  return -1;
}

// Everything the local client receives until the connection ends.
std::string readToEnd(int fd) {
  // A 15-second receive timeout keeps a stuck proxy from hanging the test; an end, an error or a
  // timeout all stop the read.
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The bytes a proxy channel carries, checked on the service's side of the wire.
class ProxyWire : public ::testing::Test {
 protected:
  // The spec is prefixed with the free port, e.g. "db:5432" becomes "<port>:db:5432". The child
  // writes its own process id through the pipe so the test can signal it later. Waiting for the
  // listening line means the listener and the signal handlers are already in place.
  void start(const std::string& spec) {
    port_ = freePort();
    int pidPipe[2];
    ASSERT_EQ(::pipe(pidPipe), 0);
    auto run = proxyMain(box_, ProxyConfig{"vm1", std::to_string(port_) + ":" + spec});
    child_ = std::make_unique<Child>(
        [&] {
          const pid_t me = ::getpid();
          [[maybe_unused]] auto n = ::write(pidPipe[1], &me, sizeof me);
          return run();
        },
        false);
    ::close(pidPipe[1]);
    ASSERT_EQ(::read(pidPipe[0], &pid_, sizeof pid_), static_cast<ssize_t>(sizeof pid_));
    ::close(pidPipe[0]);
    const std::string want = "Listening on port " + std::to_string(port_) + ", forwarding to db:5432 in VM vm1\n";
    ASSERT_EQ(child_->waitOutput(want), want);
  }
  pid_t childPid() const { return pid_; }

  ScriptedPeer peer_;
  // Declared after peer_, so the sandbox is built from the peer's URL.
  Sandbox box_{ovra::testing::apiURLOf(peer_)};
  int port_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<Child> child_;
};

TEST_F(ProxyWire, BytesBothWaysHalfCloseExitAndShutdown) {
  start("db:5432");
  int local = connectLocal(port_);
  ASSERT_GE(local, 0);
  ASSERT_NO_FATAL_FAILURE(expectChannel(peer_, "/api/v1/vms/vm1/proxy", R"({"proxy_host":"db","proxy_port":5432})"));

  // 200000 bytes from the local client arrive whole, in messages of at most 32768 bytes.
  std::string sent;
  // A varying byte pattern makes loss or reordering visible; 200000 bytes need at least seven
  // messages of 32768.
  for (int i = 0; i < 200000; ++i) sent += static_cast<char>((i * 7 + i / 256) & 0xff);
  ASSERT_EQ(::send(local, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  // The local client is done sending; its answer must still reach it.
  ::shutdown(local, SHUT_WR);
  // The end of the local client's sending is told by an empty message after its bytes.
  std::string got;
  for (;;) {
    auto m = peer_.read();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_EQ(m->kind, MessageKind::Binary);
    ASSERT_LE(m->data.size(), 32768u);
    // The empty binary message marks the local client's half-close and ends the collection.
    if (m->data.empty()) break;
    got += m->data;
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  ASSERT_FALSE(peer_.send(MessageKind::Binary, "answer, "));
  // Text messages other than the exit message are skipped on the way to the local client.
  ASSERT_FALSE(peer_.send(MessageKind::Text, R"({"type":"session","session":"x"})"));  // ignored
  ASSERT_FALSE(peer_.send(MessageKind::Binary, "after the half-close"));
  ASSERT_FALSE(peer_.send(MessageKind::Text, R"({"type":"exit"})"));
  // The exit message makes the proxy shut the local socket, so both binary payloads arrive joined
  // and then the stream ends.
  EXPECT_EQ(readToEnd(local), "answer, after the half-close");
  ::close(local);
  auto after = peer_.read();
  ASSERT_FALSE(after.has_value());
  // The channel is closed with code 1000 and the reason "done".
  ASSERT_TRUE(peer_.clientClose().has_value());
  EXPECT_EQ(peer_.clientClose()->code, 1000);
  EXPECT_EQ(peer_.clientClose()->reason, "done");

  // The connection's end is not the command's: only the signal ends it, with status 0.
  ASSERT_EQ(::kill(childPid(), SIGINT), 0);
  EXPECT_EQ(child_->wait(), 0);
  // Standard error holds only the shutdown line, so no error was logged along the way.
  EXPECT_EQ(child_->errors(), "\nShutting down...\n");
}

TEST_F(ProxyWire, OverlongServiceMessageEndsTheConnection) {
  start("db:5432");
  int local = connectLocal(port_);
  ASSERT_GE(local, 0);
  ASSERT_TRUE(peer_.waitAccepted());
  // The init message is consumed before the peer sends anything.
  ASSERT_TRUE(peer_.read().has_value());
  // A message of exactly 32768 bytes still reaches the local client; the next, one byte longer, is
  // expected to end the channel with WebSocket's "message too big" code 1009.
  ASSERT_FALSE(peer_.send(MessageKind::Binary, std::string(32768, 'a')));
  ASSERT_FALSE(peer_.send(MessageKind::Binary, std::string(32769, 'b')));
  EXPECT_EQ(readToEnd(local), std::string(32768, 'a'));
  ::close(local);
  ASSERT_FALSE(peer_.read().has_value());
  ASSERT_TRUE(peer_.clientClose().has_value());
  EXPECT_EQ(peer_.clientClose()->code, 1009);
  // SIGTERM ends the proxy with status 0, as SIGINT does.
  ASSERT_EQ(::kill(childPid(), SIGTERM), 0);
  EXPECT_EQ(child_->wait(), 0);
}

}  // namespace
}  // namespace ovra::cli
