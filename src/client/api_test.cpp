#include "client/api.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "client/config.h"
#include "testing/connect_proxy.h"
#include "testing/http_peer.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ovra::client {
namespace {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::unsetenv("OVRA_API_URL");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    dir.write("ovra/token", "secret\n");
    initSettings();
  }
  ovra::testing::TempDir dir;
  ovra::testing::HttpPeer peer;
};

TEST_F(ApiTest, HeadersByMethod) {
  struct Case { std::string method; std::optional<std::string> body; bool contentType; };
  const Case cases[] = {
      {"GET", std::nullopt, false},
      {"DELETE", std::nullopt, false},
      {"POST", std::nullopt, true},
      {"POST", std::string(R"({"a":1})"), true},
      {"PUT", std::string("x"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) peer.respond(200, "ok");
  for (const auto& c : cases) {
    auto r = apiDo(c.method, peer.url() + "/api/v1/vms", c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(reqs[i].method, c.method);
    EXPECT_EQ(reqs[i].target, "/api/v1/vms");
    EXPECT_EQ(reqs[i].header("authorization"), "Bearer secret");
    EXPECT_EQ(reqs[i].header("content-type"), c.contentType ? "application/json" : "<absent>") << c.method;
    EXPECT_EQ(reqs[i].body, c.body.value_or(""));
  }
}

TEST_F(ApiTest, NoTokenNoAuthorization) {
  dir.write("ovra/token", "  \n");
  initSettings();
  peer.respond(204, "");
  auto r = apiDo("DELETE", peer.url() + "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(peer.requests().at(0).has("authorization"));
}

TEST_F(ApiTest, FollowsRedirects) {
  peer.respond(302, "", "Location: " + peer.url() + "/moved\r\n");
  peer.respond(200, "here");
  auto r = apiDo("GET", peer.url() + "/first");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "here");
  EXPECT_EQ(peer.requests().at(1).target, "/moved");
}

TEST_F(ApiTest, RedirectsChangeMethodOrRepeatTheRequest) {
  struct Case { int status; std::string method, wantMethod, wantBody; };
  const Case cases[] = {
      {303, "POST", "GET", ""},
      {302, "DELETE", "GET", ""},
      {301, "POST", "GET", ""},
      {307, "POST", "POST", "{\"name\":\"x\"}"},
      {308, "PUT", "PUT", "{\"name\":\"x\"}"},
  };
  for (const auto& c : cases) {
    peer.respond(c.status, "", "Location: /next\r\n");
    peer.respond(201, "done");
    auto r = apiDo(c.method, peer.url() + "/first", std::string("{\"name\":\"x\"}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "done");
    auto reqs = peer.requests();
    const auto& second = reqs.back();
    EXPECT_EQ(second.target, "/next");
    EXPECT_EQ(second.method, c.wantMethod) << c.status;
    EXPECT_EQ(second.body, c.wantBody) << c.status;
    EXPECT_EQ(second.header("authorization"), "Bearer secret");  // same host keeps the token
  }
}

TEST_F(ApiTest, TooManyRedirects) {
  for (int i = 0; i < 11; ++i) peer.respond(302, "", "Location: /again\r\n");
  auto r = apiDo("GET", peer.url() + "/loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + peer.url() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(peer.requests().size(), 11u);
}

TEST_F(ApiTest, PathsGoOutAsBuilt) {
  peer.respond(200, "{}");
  ASSERT_TRUE(apiDo("GET", peer.url() + "/api/v1/vms/" + pathEscape("..")));
  EXPECT_EQ(peer.requests().at(0).target, "/api/v1/vms/..");
  EXPECT_EQ(pathEscape("a/b?c#d e,f;g"), "a%2Fb%3Fc%23d%20e,f;g");
  EXPECT_EQ(queryEscape("a b&c=d"), "a+b%26c%3Dd");
}

TEST_F(ApiTest, TokenWithControlBytesIsNeverSent) {
  dir.write("ovra/token", "tok\r\nX-Injected: 1");
  initSettings();
  auto r = apiDo("GET", peer.url() + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + peer.url() + "/x\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ApiTest, TransportAndUrlErrors) {
  auto refused = apiDo("GET", "http://127.0.0.1:1/api/v1/vms");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:1/api/v1/vms\": "))
      << refused.error().message();
  auto bad = apiDo("GET", "::not a url");
  ASSERT_FALSE(bad);
}

TEST_F(ApiTest, StreamsSuccessBodyToSink) {
  peer.respond(200, "console\x01 bytes");
  std::string got;
  BodySink sink{200, [&](std::string_view s) { got.append(s); return Error{}; }};
  auto r = apiDo("GET", peer.url() + "/c", std::nullopt, &sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "console\x01 bytes");
  EXPECT_EQ(r->body, "");

  peer.respond(404, R"({"error":"no such ovra"})");
  got.clear();
  r = apiDo("GET", peer.url() + "/c", std::nullopt, &sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "");
  EXPECT_EQ(handleError(*r).message(), "no such ovra");
}

TEST(HandleError, Table) {
  struct Case { std::string body; std::string want; };
  const Case cases[] = {
      {R"({"error":"vm not found"})", "vm not found"},
      {R"({"error":""})", ""},
      {R"({"other":1})", ""},
      {"null", ""},
      {"<html>oops</html>", "HTTP 502"},
      {"", "HTTP 502"},
      {R"({"error":42})", "HTTP 502"},
      {R"(["error"])", "HTTP 502"},
      {R"({"error":"first value wins"} trailing)", "first value wins"},
      {"{\"error\":\"bad \xff byte\"}", "bad \xef\xbf\xbd byte"},
      {R"({"Error":"any case"})", "any case"},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = 502;
    r.body = c.body;
    EXPECT_EQ(handleError(r).message(), c.want) << c.body;
  }
}

TEST(ChannelURLs, Table) {
  struct Case { std::string base, id, want; };
  const Case cases[] = {
      {"http://h:8080", "web1", "ws://h:8080/api/v1/vms/web1/shell"},
      {"https://h/base/path?x=1", "web1", "wss://h/api/v1/vms/web1/shell?x=1"},
      {"HTTPS://h/", "a b", "wss://h/api/v1/vms/a%20b/shell"},
      {"ws://user:pw@h", "id/..", "ws://user:pw@h/api/v1/vms/id%2F../shell"},
      {"ftp://h", "x", "ftp://h/api/v1/vms/x/shell"},
  };
  for (const auto& c : cases) {
    auto u = buildWSURL(c.base, c.id);
    ASSERT_TRUE(u) << c.base;
    EXPECT_EQ(*u, c.want);
  }
  EXPECT_EQ(buildProxyWSURL("http://h", "v").value(), "ws://h/api/v1/vms/v/proxy");
  EXPECT_EQ(buildSyncWSURL("https://h", "v").value(), "wss://h/api/v1/vms/v/sync");
  auto bad = buildWSURL("://nohost", "v");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(parse "://nohost": missing protocol scheme)");
}

TEST(DialOptions, BearerOnlyWithToken) {
  ovra::testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  initSettings();
  EXPECT_FALSE(wsDialOptions(std::nullopt).has_value());
  dir.write("ovra/token", "t");
  initSettings();
  DialOptions given;
  given.header.emplace();
  (*given.header)["Authorization"] = "old";
  auto o = wsDialOptions(given);
  EXPECT_EQ(o->header->at("Authorization"), "Bearer t");
  EXPECT_EQ(wsDialOptions(std::nullopt)->header->at("Authorization"), "Bearer t");
}

std::string gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(ApiTest, AsksForGzipAndDecodesIt) {
  const std::string text = R"({"error":"compressed answer"})";
  const std::string gz = gzipped(text);
  peer.respond(404, gz, "Content-Encoding: gzip\r\n");
  auto r = apiDo("GET", peer.url() + "/x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, text);
  EXPECT_EQ(handleError(*r).message(), "compressed answer");
  EXPECT_EQ(peer.requests().at(0).header("accept-encoding"), "gzip");

  // Two members in a row decode as one body, also when streamed to a sink.
  peer.respond(200, gz + gzipped("!"), "Content-Encoding: gzip\r\n");
  std::string got;
  BodySink sink{200, [&](std::string_view s) { got.append(s); return Error{}; }};
  ASSERT_TRUE(apiDo("GET", peer.url() + "/x", std::nullopt, &sink));
  EXPECT_EQ(got, text + "!");

  // A compressed body cut short is a broken body.
  peer.respond(200, gz.substr(0, gz.size() - 4), "Content-Encoding: gzip\r\n");
  r = apiDo("GET", peer.url() + "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bodyError.message(), "unexpected EOF");
}

TEST_F(ApiTest, BodyBrokenAfterTheHead) {
  peer.respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id\":");
  auto r = apiDo("GET", peer.url() + "/x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bodyError.message(), "unexpected EOF");

  // Part of it already went to the sink: the transfer itself fails.
  peer.respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nconsole li");
  std::string got;
  BodySink sink{200, [&](std::string_view s) { got.append(s); return Error{}; }};
  auto s = apiDo("GET", peer.url() + "/c", std::nullopt, &sink);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unexpected EOF");
  EXPECT_EQ(got, "console li");

  // No answer at all is a transport failure.
  peer.respondRaw("");
  auto none = apiDo("GET", peer.url() + "/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Get \"" + peer.url() + "/x\": connection closed before an answer arrived");
}

TEST_F(ApiTest, UnsupportedSchemeAndRedirectElsewhere) {
  auto ftp = apiDo("GET", "ftp://h/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\"");
  auto bad = apiDo("GET", "http://h:x/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse \"http://h:x/\": invalid port");
  // The token does not follow a redirect to another host (the same peer under another name).
  ovra::testing::HttpPeer other;
  other.respond(200, "there");
  const std::string otherURL = "http://localhost:" + other.url().substr(other.url().rfind(':') + 1);
  peer.respond(302, "", "Location: " + otherURL + "/y\r\n");
  auto r = apiDo("POST", peer.url() + "/x", std::string("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "there");
  EXPECT_EQ(other.requests().at(0).method, "GET");
  EXPECT_FALSE(other.requests().at(0).has("authorization"));
}

TEST_F(ApiTest, TokenFollowsRedirectsOnlyToTheSameSchemeHostAndPort) {
  ovra::testing::HttpPeer other;  // the same host, another port
  const std::string port = peer.url().substr(peer.url().rfind(':') + 1);
  struct Case { std::string location; ovra::testing::HttpPeer* lands; bool token; };
  const Case cases[] = {
      {"/next", &peer, true},
      {"HTTP://127.0.0.1:" + port + "/next", &peer, true},
      {other.url() + "/next", &other, false},
      {"http://localhost:" + port + "/next", &peer, false},
  };
  for (const auto& c : cases) {
    peer.respond(302, "", "Location: " + c.location + "\r\n");
    c.lands->respond(200, "landed");
    auto r = apiDo("GET", peer.url() + "/first");
    ASSERT_TRUE(r) << c.location << ": " << r.error().message();
    EXPECT_EQ(r->body, "landed") << c.location;
    const auto got = c.lands->requests().back();
    EXPECT_EQ(got.target, "/next") << c.location;
    EXPECT_EQ(got.header("authorization"), c.token ? "Bearer secret" : "<absent>") << c.location;
  }
}

TEST_F(ApiTest, BodiesKeptInMemoryStopAt64MiB) {
  constexpr size_t kPieces = 1536;  // 96 MiB, more than the bound, sent while the client reads
  const std::string piece(64 * 1024, 'x');
  const std::string chunk = "10000\r\n" + piece + "\r\n";
  struct Case { std::string name, head, piece, tail; };
  const Case cases[] = {
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPieces * piece.size()) + "\r\n\r\n",
       piece, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, "0\r\n\r\n"},
      {"error answer", "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    peer.respondFlood(c.head, c.piece, kPieces, c.tail);
    auto r = apiDo("GET", peer.url() + "/api/v1/vms");
    ASSERT_FALSE(r) << c.name << ": the whole body was read";
    EXPECT_EQ(r.error().message(), "Get \"" + peer.url() + "/api/v1/vms\": response body larger than 64 MiB") << c.name;
    EXPECT_LT(peer.floodSent(), kPieces) << c.name;  // it stopped reading
  }

  // A body that goes to a sink (console output) has no bound of its own.
  const size_t streamedPieces = 1280;  // 80 MiB
  peer.respondFlood("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, streamedPieces, "0\r\n\r\n");
  size_t got = 0;
  BodySink sink{200, [&](std::string_view s) { got += s.size(); return Error{}; }};
  auto r = apiDo("GET", peer.url() + "/console", std::nullopt, &sink);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, streamedPieces * piece.size());
}

// Through a proxy: the client never resolves the service's name (the proxy does), so the tests
// name the service "service.test" and the scripted proxy tunnels to the peer's port on loopback.
class ApiProxyTest : public ApiTest {
 protected:
  std::string serviceURL(const std::string& path) { return "http://service.test:" + portOf(peer.url()) + path; }
  static std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }
  ovra::testing::NoProxyEnv clean;
};

TEST_F(ApiProxyTest, TunnelsWithBasicCredentialsOnlyToTheProxy) {
  ovra::testing::ConnectProxy proxy;
  ovra::testing::ScopedEnv env("http_proxy", "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  peer.respond(200, "[]");
  auto r = apiDo("POST", serviceURL("/api/v1/vms/a/pause"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "[]");
  const std::string dest = "service.test:" + portOf(peer.url());
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0], "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest +
                                  "\r\nUser-Agent: ovra\r\nProxy-Authorization: Basic dXNAZXI6cDpzcw==\r\n\r\n");
  const auto req = peer.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/vms/a/pause");  // origin form inside the tunnel
  EXPECT_EQ(req.header("host"), dest);
  EXPECT_EQ(req.header("authorization"), "Bearer secret");
  EXPECT_FALSE(req.has("proxy-authorization"));
}

TEST_F(ApiProxyTest, LoopbackGoesDirect) {
  ovra::testing::ConnectProxy proxy;
  ovra::testing::ScopedEnv env("HTTP_PROXY", proxy.url());
  peer.respond(200, "direct");
  auto r = apiDo("GET", peer.url() + "/x");  // 127.0.0.1
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  EXPECT_TRUE(proxy.heads().empty());

  // Without the exemption the same kind of request goes through the proxy.
  peer.respond(200, "tunnelled");
  ASSERT_EQ(apiDo("GET", serviceURL("/x"))->body, "tunnelled");
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST_F(ApiProxyTest, RefusingProxyIsNamedWithItsStatus) {
  struct Case {
    std::string answer, want;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
       "Content-Length: 5\r\n\r\ndenied",
       "407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Filtered\r\nContent-Length: 0\r\n\r\n", "403 Filtered"},
      {"HTTP/1.0 502 \r\n\r\n", "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    ovra::testing::ConnectProxy proxy(c.answer);
    ovra::testing::ScopedEnv env("http_proxy", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
    auto r = apiDo("GET", "http://service.test:8080/api/v1/vms");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"http://service.test:8080/api/v1/vms\": proxy " + proxy.url() +
                                       " refused CONNECT to service.test:8080: " + c.want);
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  }
  ovra::testing::ScopedEnv gone("http_proxy", "http://127.0.0.1:1");
  auto r = apiDo("GET", "http://service.test:8080/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"http://service.test:8080/x\": proxy http://127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection "
            "refused");
}

}  // namespace
}  // namespace ovra::client
