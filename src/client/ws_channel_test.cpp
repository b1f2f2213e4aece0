/*
 * Exercises the channel end to end against a scripted peer on loopback: URL parsing, handshake
 * headers, message kinds and bytes in both directions, the read limit, the three ways a channel
 * ends (peer close, local close, drop), concurrent senders, refused upgrades and connections, TLS
 * trust taken from the certificate variables, and tunnelling through an HTTP CONNECT proxy.
 * Dialing blocks until the handshake is answered, so most tests dial on a background thread while
 * the peer answers on the test thread. Each test or table case builds its own peer; only the TLS
 * fixture shares one certificate across its suite.
 */
#include "client/ws_channel.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/url_parts_test.h"
#include "client/ws_channel_testpeer.h"
#include "testing/connect_proxy.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ovra::client {
namespace {

using ::testing::HasSubstr;
using wstest::ScriptedPeer;
using wstest::TestCert;

// Dials in the background while the peer answers the handshake on the test thread.
std::unique_ptr<Channel> connect(ScriptedPeer& peer, const std::string& url, ChannelOptions opts = {}) {
  // The lambda captures url and opts by reference; that holds because f.get() below waits for the
  // dial before this frame ends.
  auto f = std::async(std::launch::async, [&] { return Channel::dial(url, opts); });
  // EXPECT rather than ASSERT, so a failed handshake still reaches f.get() and the dial's own
  // error is reported.
  EXPECT_TRUE(peer.waitAccepted());
  auto r = f.get();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // A failed dial yields nullptr, which the callers' ASSERT_TRUE(ch) turns into a stopped test.
  return r ? std::move(*r) : nullptr;
}

using ovra::testing::TempDir;

using ovra::testing::ScopedEnv;

// Valid cases cover an upper-case scheme, user info and fragment stripped, a bracketed IPv6
// literal (brackets dropped from host but kept in the host header), a default port left out of the
// host header, and a query with no path getting "/" in front.
TEST(ParseWSURL, Table) {
  const WantParts cases[] = {
      {"ws://example.com/api/v1/vms/a/shell", false, "example.com", "80", "/api/v1/vms/a/shell", "example.com"},
      {"wss://example.com:8443/x?y=1", true, "example.com", "8443", "/x?y=1", "example.com:8443"},
      {"WSS://h", true, "h", "443", "/", "h"},
      {"ws://user:pw@h:81/p#frag", false, "h", "81", "/p", "h:81"},
      {"ws://[::1]:9000/p", false, "::1", "9000", "/p", "[::1]:9000"},
      {"ws://h?q", false, "h", "80", "/?q", "h"},
  };
  for (const auto& c : cases) {
    auto u = parseWSURL(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    expectParts(*u, c);
  }
  // Rejected: a non-ws scheme, no scheme, an empty host, a non-numeric port and an unclosed IPv6
  // bracket.
  for (const char* bad : {"http://h/", "h/path", "ws:///p", "ws://h:8x/", "ws://[::1/"}) {
    EXPECT_FALSE(parseWSURL(bad).has_value()) << bad;
  }
}

TEST(Channel, HandshakeCarriesHeadersAndOffersNoExtensionOrSubprotocol) {
  ScriptedPeer peer;
  ChannelOptions opts;
  opts.header["Authorization"] = "Bearer tok-123";
  // The percent escape must reach the peer as written, not decoded.
  auto ch = connect(peer, peer.url("/api/v1/vms/web%201/shell?x=1"), opts);
  ASSERT_TRUE(ch);
  EXPECT_EQ(peer.target(), "/api/v1/vms/web%201/shell?x=1");
  auto h = peer.headers();
  // The peer's header map is looked up by lower-case names although the option used
  // "Authorization".
  EXPECT_EQ(h["authorization"], "Bearer tok-123");
  // The port is not 80, so the host header carries it.
  EXPECT_EQ(h["host"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(h.count("sec-websocket-extensions"), 0u);
  EXPECT_EQ(h.count("sec-websocket-protocol"), 0u);
}

TEST(Channel, NoAuthorizationHeaderWhenNoneGiven) {
  ScriptedPeer peer;
  auto ch = connect(peer, peer.url("/"));
  ASSERT_TRUE(ch);
  EXPECT_EQ(peer.headers().count("authorization"), 0u);
}

TEST(Channel, MessagesKeepTheirKindAndBytesBothWays) {
  ScriptedPeer peer;
  auto ch = connect(peer, peer.url());
  ASSERT_TRUE(ch);
  // Built with an explicit length so the leading NUL byte is kept; 0xff and CR LF check that
  // binary data is passed through untouched.
  const std::string binary("\x00\x01\xff\r\n\x1e", 6);
  const std::string text = R"({"type":"resize","cols":80,"rows":24})";
  ASSERT_FALSE(ch->sendBinary(binary));
  ASSERT_FALSE(ch->sendText(text));
  // An empty message must round-trip as well.
  ASSERT_FALSE(ch->sendBinary(""));
  // The peer must see the three messages in the order they were sent.
  for (const auto& [kind, data] : {std::pair{MessageKind::Binary, binary}, std::pair{MessageKind::Text, text},
                                   std::pair{MessageKind::Binary, std::string()}}) {
    auto m = peer.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, kind);
    EXPECT_EQ(m->data, data);
    // Echo it back: the client must see the same kind and bytes.
    ASSERT_FALSE(peer.send(kind, data));
    auto back = ch->read();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, kind);
    EXPECT_EQ(back->data, data);
  }
}

TEST(Channel, ReadLimitAcceptsUpToTheLimitAndClosesWith1009Beyond) {
  struct Case {
    std::size_t limit;  // 0: the default
    std::size_t size;
    bool ok;
  };
  // Each limit is probed exactly at and one byte past it; 0 keeps the default of 32768. The last
  // case raises the limit so a 1 MiB message (1 << 20 = 1048576 bytes), well past the default, is
  // accepted.
  const Case cases[] = {
      {0, 32768, true},
      {0, 32769, false},
      {1000, 1000, true},
      {1000, 1001, false},
      {67108864, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " size " << c.size);
    ScriptedPeer peer;
    ChannelOptions opts;
    if (c.limit) opts.readLimit = c.limit;
    auto ch = connect(peer, peer.url(), opts);
    ASSERT_TRUE(ch);
    std::string payload(c.size, 'x');
    payload.back() = 'y';
    ASSERT_FALSE(peer.send(MessageKind::Binary, payload));
    auto m = ch->read();
    if (c.ok) {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->data, payload);
      continue;
    }
    ASSERT_FALSE(m.has_value());
    // The client answered the oversized message with a close frame, so the peer's read ends and
    // the peer records the client's close status.
    auto pm = peer.read();
    ASSERT_FALSE(pm.has_value());
    ASSERT_TRUE(peer.clientClose().has_value()) << pm.error().message();
    EXPECT_EQ(peer.clientClose()->code, kCloseTooBig);
    // The channel stays failed.
    EXPECT_FALSE(ch->read().has_value());
  }
}

TEST(Channel, PeerCloseStatusAndReasonAreReported) {
  struct Case {
    std::uint16_t code;
    std::string reason;
  };
  // Reasons with quotes and a newline, an empty reason, and an application-range code must all
  // come back unchanged.
  const Case cases[] = {{1011, "ovra \"x\" crashed\n"}, {1000, ""}, {4000, "custom"}};
  for (const auto& c : cases) {
    ScriptedPeer peer;
    auto ch = connect(peer, peer.url());
    ASSERT_TRUE(ch);
    // The read is started before the peer closes, so it is a pending read that the close frame
    // ends.
    auto pending = std::async(std::launch::async, [&] { return ch->read(); });
    ASSERT_FALSE(peer.close(c.code, c.reason));
    auto m = pending.get();
    ASSERT_FALSE(m.has_value());
    auto st = ch->closeStatus();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->reason, c.reason);
  }
}

TEST(Channel, CloseSendsCodeAndReasonAndEndsAPendingRead) {
  ScriptedPeer peer;
  auto ch = connect(peer, peer.url());
  ASSERT_TRUE(ch);
  auto pending = std::async(std::launch::async, [&] { return ch->read(); });
  // A message queued before the close must still arrive before the close frame.
  ASSERT_FALSE(ch->sendBinary("last words"));
  // close() runs on its own thread because it blocks until the peer answers, and the peer answers
  // only inside peer.read() below.
  auto closer = std::async(std::launch::async, [&] { return ch->close(kCloseNormal, "user detach"); });
  auto m = peer.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "last words");
  EXPECT_FALSE(peer.read().has_value());  // the close frame; the peer answers it
  ASSERT_TRUE(peer.clientClose().has_value());
  EXPECT_EQ(peer.clientClose()->code, kCloseNormal);
  EXPECT_EQ(peer.clientClose()->reason, "user detach");
  // close() reports success once the peer's answer arrived.
  EXPECT_FALSE(closer.get());
  EXPECT_FALSE(pending.get().has_value());
  // After a completed close, sends fail with the closed-channel identity.
  EXPECT_TRUE(isError(ch->sendBinary("late"), ErrChannelClosed));
}

TEST(Channel, CloseGivesUpWhenThePeerNeverAnswers) {
  ScriptedPeer peer;
  auto ch = connect(peer, peer.url());
  ASSERT_TRUE(ch);
  // The peer reads nothing, so the close frame is never answered.
  auto start = std::chrono::steady_clock::now();
  // 200 ms is the limit here; staying under the 5 s default shows the given wait, not the default,
  // was honoured.
  ch->close(kCloseNormal, "user kill", std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(ch->read().has_value());
}

TEST(Channel, DropEndsTheConnectionWithoutCloseFrameAndUnblocksRead) {
  ScriptedPeer peer;
  auto ch = connect(peer, peer.url());
  ASSERT_TRUE(ch);
  auto pending = std::async(std::launch::async, [&] { return ch->read(); });
  ch->drop();
  auto m = pending.get();
  ASSERT_FALSE(m.has_value());
  // A drop ends a pending read with the closed-channel identity, not a peer close.
  EXPECT_TRUE(isError(m.error(), ErrChannelClosed));
  EXPECT_FALSE(peer.read().has_value());
  // No close frame reached the peer, and closeStatus stays unset because no close handshake took
  // place.
  EXPECT_FALSE(peer.clientClose().has_value());
  EXPECT_FALSE(ch->closeStatus().has_value());
  ch->drop();  // a second drop is harmless
  EXPECT_TRUE(isError(ch->sendText("x"), ErrChannelClosed));
}

TEST(Channel, ConcurrentSendsArriveWholeAndInOrderPerSender) {
  ScriptedPeer peer;
  auto ch = connect(peer, peer.url());
  ASSERT_TRUE(ch);
  // 4 threads of 150 messages each: the peer reads 600 messages in all.
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes vary so that a torn or interleaved message would be visible.
        std::string msg = fmt::format("{}:{}:", t, i) + std::string(100 + (i * 997) % 20000, static_cast<char>('a' + t));
        // Odd indexes go as text, even as binary; a non-empty Error counts as a failure.
        if (ch->send(i % 2 ? MessageKind::Text : MessageKind::Binary, msg)) ++failures;
      }
    });
  }
  // Senders interleave freely, but each sender's own messages must arrive in order; next[t] is the
  // index expected from sender t.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = peer.read();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m->data.c_str(), "%d:%d:", &t, &i), 2);
    ASSERT_EQ(i, next[t]) << "sender " << t;
    ++next[t];
    // The whole body is rebuilt and compared, so a torn or merged message fails even when its
    // prefix parses.
    std::string expected = fmt::format("{}:{}:", t, i) + std::string(100 + (i * 997) % 20000, static_cast<char>('a' + t));
    ASSERT_EQ(m->data, expected);
    EXPECT_EQ(m->kind, i % 2 ? MessageKind::Text : MessageKind::Binary);
  }
  // Joined only after all messages are read, since each send waits until its message is written.
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Channel, RefusedUpgradeShowsStatusAndServiceError) {
  ScriptedPeer::Options o;
  o.refuseStatus = 401;
  o.refuseBody = R"({"error":"invalid token"})";
  ScriptedPeer peer(o);
  auto f = std::async(std::launch::async, [&] { return Channel::dial(peer.url()); });
  // The upgrade is refused, so the peer never reports an accepted handshake.
  EXPECT_FALSE(peer.waitAccepted());
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  // The error must carry the HTTP status together with the error field of the JSON body.
  EXPECT_THAT(r.error().message(), HasSubstr("HTTP 401: invalid token"));
}

TEST(Channel, ConnectionRefusedIsAnError) {
  int port;
  {
    ScriptedPeer peer;
    // The peer is destroyed at the end of this block, so nothing listens on its port and the dial
    // below is refused.
    port = peer.port();
  }
  auto r = Channel::dial(fmt::format("ws://127.0.0.1:{}/", port));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("refused"));
}

class TLSChannel : public ::testing::Test {
 protected:
  // One certificate for "localhost" is made for the whole suite and freed in TearDownTestSuite;
  // each test still gets its own TempDir.
  static void SetUpTestSuite() { cert_ = new TestCert(wstest::makeSelfSignedCert("localhost")); }
  static void TearDownTestSuite() { delete cert_; }
  ScriptedPeer::Options peerOpts() {
    ScriptedPeer::Options o;
    o.tls = *cert_;
    return o;
  }
  static TestCert* cert_;
  TempDir dir_;
};
TestCert* TLSChannel::cert_ = nullptr;

TEST_F(TLSChannel, TrustedByCertFileWorksEndToEnd) {
  ScopedEnv file("SSL_CERT_FILE", dir_.write("ca.pem", cert_->certPEM));
  // An empty SSL_CERT_DIR leaves the certificate file as the only configured trust source.
  ScopedEnv dir("SSL_CERT_DIR", "");
  ScriptedPeer peer(peerOpts());
  // The URL names "localhost" so the host name matches the certificate.
  auto ch = connect(peer, peer.url("/s", "localhost"));
  ASSERT_TRUE(ch);
  ASSERT_FALSE(ch->sendText("hello"));
  auto m = peer.read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "hello");
  ASSERT_FALSE(peer.send(MessageKind::Binary, "world"));
  auto back = ch->read();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, "world");
}

TEST_F(TLSChannel, TrustedByCertDirWithUnhashedFileWorks) {
  std::filesystem::create_directory(dir_.path() + "/certs");
  // The file name is not a hashed name, so the directory must be searched by file content.
  dir_.write("certs/mine.pem", cert_->certPEM);
  ScopedEnv file("SSL_CERT_FILE", "");
  // A colon-separated list whose first entry does not exist; the dialer has to move on to the
  // second.
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent:" + dir_.path() + "/certs");
  ScriptedPeer peer(peerOpts());
  EXPECT_TRUE(connect(peer, peer.url("/", "localhost")));
}

TEST_F(TLSChannel, UntrustedOrMismatchedCertificateIsRefused) {
  const TestCert other = wstest::makeSelfSignedCert("localhost");
  struct Case {
    const char* name;
    std::string trusted;  // PEM put in SSL_CERT_FILE; empty: the system roots
    std::string host;
  };
  const Case cases[] = {
      {"system roots do not know the test certificate", "", "localhost"},
      {"another certificate of the same name", other.certPEM, "localhost"},
      {"trusted certificate but another host name", cert_->certPEM, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty trusted PEM leaves SSL_CERT_FILE empty, so only the system roots are consulted.
    ScopedEnv file("SSL_CERT_FILE", c.trusted.empty() ? "" : dir_.write("trusted.pem", c.trusted));
    ScopedEnv dir("SSL_CERT_DIR", "");
    ScriptedPeer peer(peerOpts());
    auto f = std::async(std::launch::async, [&] { return Channel::dial(peer.url("/", c.host)); });
    // TLS verification fails before the upgrade, so the peer never accepts.
    EXPECT_FALSE(peer.waitAccepted());
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("certificate verify failed"));
  }
}

}  // namespace
}  // namespace ovra::client

namespace ovra::client {
namespace {

TEST(Channel, MessagesSentRightAfterTheHandshakeAreNotLost) {
  ScriptedPeer peer;
  auto f = std::async(std::launch::async, [&] { return Channel::dial(peer.url()); });
  ASSERT_TRUE(peer.waitAccepted());
  // Sent before the client has asked for anything: they may arrive together with the upgrade.
  for (const char* m : {"out", "\n", "err\n"}) ASSERT_FALSE(peer.send(MessageKind::Binary, m));
  ASSERT_FALSE(peer.send(MessageKind::Text, R"({"type":"exit","code":7})"));
  auto ch = f.get();
  ASSERT_TRUE(ch.has_value());
  std::string got;
  for (int i = 0; i < 3; ++i) {
    auto m = (*ch)->read();
    ASSERT_TRUE(m.has_value());
    got += m->data;
  }
  // The three binary messages, joined, must give back exactly what was sent.
  EXPECT_EQ(got, "out\nerr\n");
  auto last = (*ch)->read();
  ASSERT_TRUE(last.has_value());
  // The text message follows as the fourth message, after the binary ones.
  EXPECT_EQ(last->kind, MessageKind::Text);
}

}  // namespace
}  // namespace ovra::client

namespace ovra::client {
namespace {

// Channels follow the proxy variables like every request does. The client never resolves the
// service's name when a proxy is used, so "service.test" reaches the peer through the scripted
// proxy, which tunnels to the requested port on loopback.
class ProxiedChannel : public ::testing::Test {
 protected:
  ovra::testing::NoProxyEnv clean_;
  TempDir dir_;
};

TEST_F(ProxiedChannel, WsAndWssGoThroughTheTunnel) {
  const TestCert cert = wstest::makeSelfSignedCert("service.test");
  ovra::testing::ScopedEnv trust("SSL_CERT_FILE", dir_.write("ca.pem", cert.certPEM));
  ovra::testing::ScopedEnv noDir("SSL_CERT_DIR", nullptr);
  ovra::testing::ConnectProxy proxy;
  const std::string proxyURL = "http://ovra:pw@127.0.0.1:" + std::to_string(proxy.port());
  // Both variables name the same proxy, one for the plain and one for the TLS scheme.
  ovra::testing::ScopedEnv plainVar("http_proxy", proxyURL);
  ovra::testing::ScopedEnv tlsVar("HTTPS_PROXY", proxyURL);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    ScriptedPeer::Options o;
    if (tls) o.tls = cert;
    ScriptedPeer peer(o);
    ChannelOptions opts;
    opts.header["Authorization"] = "Bearer t";
    auto ch = connect(peer, peer.url("/api/v1/vms/v/shell", "service.test"), opts);
    ASSERT_TRUE(ch);
    const std::string dest = "service.test:" + std::to_string(peer.port());
    // The host header names the service, not the loopback address the tunnel actually reaches.
    EXPECT_EQ(peer.headers()["host"], dest);
    EXPECT_EQ(peer.headers()["authorization"], "Bearer t");
    // Proxy credentials travel only in the CONNECT head and never reach the service.
    EXPECT_EQ(peer.headers().count("proxy-authorization"), 0u);
    ASSERT_FALSE(ch->sendText("hi"));
    auto m = peer.read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, "hi");
    ASSERT_FALSE(peer.send(MessageKind::Binary, "back"));
    auto b = ch->read();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->data, "back");
    const auto heads = proxy.heads();
    ASSERT_FALSE(heads.empty());
    // The exact CONNECT head: request line and Host both name the destination, and the proxy URL's
    // user info is sent as Basic credentials.
    EXPECT_EQ(heads.back(), "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest +
                                "\r\nUser-Agent: ovra\r\nProxy-Authorization: Basic b3ZyYTpwdw==\r\n\r\n");
  }
  // One CONNECT for each scheme, two in all.
  EXPECT_EQ(proxy.heads().size(), 2u);
}

TEST_F(ProxiedChannel, LoopbackBypassesAndRefusalIsNamed) {
  ovra::testing::ConnectProxy refusing("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  ovra::testing::ScopedEnv var("http_proxy", refusing.url());
  {
    ScriptedPeer peer;
    EXPECT_TRUE(connect(peer, peer.url()));  // 127.0.0.1: never proxied
  }
  // The loopback dial never reached the refusing proxy.
  EXPECT_TRUE(refusing.heads().empty());
  auto r = Channel::dial("ws://service.test:7/api/v1/vms/v/shell");
  ASSERT_FALSE(r.has_value());
  // The error names the proxy URL, the destination and the proxy's status line.
  EXPECT_EQ(r.error().message(),
            "proxy " + refusing.url() + " refused CONNECT to service.test:7: 407 Proxy Authentication Required");
}

}  // namespace
}  // namespace ovra::client
