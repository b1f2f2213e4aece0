// The REST side of the devserver, driven over real HTTP connections.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/fsutil.h"
#include "devserver/test_client.h"

namespace ovra::devserver {
namespace {

// Encodes s as standard padded base64 so tests can fill the API's base64 fields. Each full group
// of 3 input bytes becomes 4 output characters, and a tail of 1 or 2 bytes becomes 2 or 3
// characters followed by "==" or "=". Example: "hello\n" has 6 bytes, so two full groups give 8
// characters and no padding; "x" has 1 byte, so it gives 2 characters and then "==". Empty input
// gives an empty string.
std::string b64(std::string_view s) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The condition i + 2 < s.size() takes complete triples only, leaving 0, 1 or 2 bytes for the
  // tail branches below.
  for (; i + 2 < s.size(); i += 3) {
    // Each char is cast to unsigned char first so that bytes above 0x7f do not sign-extend into
    // the high bits of the 24-bit group.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One byte is left: its 8 bits fit in two 6-bit indices, the second holding 2 real bits and 4
  // zero bits, then two padding characters.
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A JSON error answer: the given status and a body {"error": "<non-empty string>"}.
void expectError(const Reply& r, int status, const std::string& context) {
  // The ASSERTs below return only from this helper, not from the calling test, so the caller keeps
  // running after a failed shape check; context labels every failure message with the request that
  // was made.
  EXPECT_EQ(r.status, status) << context << ": " << r.body;
  auto j = r.json();
  ASSERT_TRUE(j.is_object()) << context << ": " << r.body;
  ASSERT_TRUE(j.contains("error") && j["error"].is_string()) << context << ": " << r.body;
  EXPECT_FALSE(j["error"].get<std::string>().empty()) << context;
  EXPECT_EQ(r.headers.at("content-type"), "application/json") << context;
}

// Fixture for authenticated REST calls: each test gets its own temporary data folder, a DevServer
// with logins approved automatically, and one bearer token used by all helper calls.
class Rest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder sits inside the temporary folder and outlives each server instance, so
    // restart() brings a new server up on the same state.
    data = tmp.path() + "/data";
    start();
  }
  void start(int initTimeout = 300) {
    // The second argument turns automatic login approval on, and initTimeout is passed through as
    // the init script time limit; InitScriptIsStoppedAtItsTimeLimit passes 1 and expects "timed
    // out after 1 seconds" on the console.
    srv = std::make_unique<DevServer>(data, true, initTimeout);
    // Logs in only when no token is held yet, so after restart() the token from the first server
    // is reused; this is how the tests show that tokens persist.
    if (token.empty()) token = srv->login();
  }
  void restart(int initTimeout = 300) {
    // The old server is destroyed before the new one is built, so two servers never work on the
    // same data folder at once.
    srv.reset();
    start(initTimeout);
  }
  // These helpers always send the fixture's token; tests that need a missing or bad token call
  // httpRequest directly.
  Reply get(const std::string& path) { return httpRequest(srv->port(), "GET", path, token); }
  // The default body is an empty string, which is distinct from std::nullopt;
  // PasswordsShowAndReset passes std::nullopt to ask for a generated password.
  Reply post(const std::string& path, std::optional<std::string> body = std::string()) {
    return httpRequest(srv->port(), "POST", path, token, body);
  }
  Reply del(const std::string& path) { return httpRequest(srv->port(), "DELETE", path, token); }
  Reply create(const ojson& body) { return post("/api/v1/vms", body.dump()); }
  Reply create(const char* name) { return create(ojson{{"name", name}}); }
  // Reads "status" from the VM record, or "?" when the answer has no such key (such as a 404 error
  // body), so an absent VM fails the comparison rather than throwing.
  std::string status(const std::string& id) { return get("/api/v1/vms/" + id).json().value("status", "?"); }
  // On-disk root folder of a VM, used to check injected files and the effects of init scripts.
  std::string root(const std::string& id) { return data + "/vms/" + id + "/root"; }

  TempDir tmp;
  std::string data;
  std::string token;
  std::unique_ptr<DevServer> srv;
};

// Every method and path pair below is sent with each of the nine bad Authorization forms: 13 × 9 =
// 117 requests, and every one must get a 401 JSON error.
TEST_F(Rest, EveryEndpointRefusesMissingOrWrongToken) {
  ASSERT_EQ(create("web1").status, 201);
  struct Req {
    const char* method;
    const char* path;
  } reqs[] = {
      {"GET", "/api/v1/vms"},          {"POST", "/api/v1/vms"},
      {"GET", "/api/v1/vms/web1"},     {"DELETE", "/api/v1/vms/web1"},
      {"POST", "/api/v1/vms/web1/pause"}, {"GET", "/api/v1/vms/web1/reports"},
      {"GET", "/api/v1/vms/web1/console"}, {"GET", "/api/v1/vms/web1/password"},
      {"POST", "/api/v1/vms/web1/reset-password"}, {"GET", "/api/v1/images"},
      {"GET", "/api/v1/vms/web1/sessions"}, {"DELETE", "/api/v1/vms/web1/sessions/s1"},
      {"GET", "/api/v1/vms/..%2F..%2Fetc"},
  };
  // The empty map sends no Authorization header. The other forms cover a scheme without a value, a
  // blank value, a wrong token, the token with one character added or removed, a lower-case
  // scheme, another scheme, and the bare token.
  std::map<std::string, std::string> badAuth[] = {
      {},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "Bearer wrong"}},
      {{"Authorization", "Bearer " + token + "x"}},
      {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}},
      {{"Authorization", "bearer " + token}},
      {{"Authorization", "Basic " + token}},
      {{"Authorization", token}},
  };
  // The path with an encoded traversal id also expects 401, so the token is checked before the id
  // is validated.
  for (const auto& rq : reqs) {
    for (const auto& h : badAuth) {
      std::optional<std::string> body;
      // POSTs carry a well-formed body, so a refusal can only come from the token and not from the
      // body.
      if (std::string_view(rq.method) == "POST") body = "{\"name\":\"x\"}";
      // The token argument is empty; the only credentials sent are those in h.
      Reply r = httpRequest(srv->port(), rq.method, rq.path, "", body, h);
      // The label shows the header value, or "none" for the empty map.
      std::string ctx = std::string(rq.method) + " " + rq.path + " auth=" + (h.empty() ? "none" : h.begin()->second);
      expectError(r, 401, ctx);
    }
  }
  // Nothing above got through.
  EXPECT_EQ(status("web1"), "running");
  // Exactly one VM is still listed: none of the refused POSTs created "x" and no DELETE removed
  // web1.
  EXPECT_EQ(get("/api/v1/vms").json().size(), 1u);
}

// tokens.json must not contain the raw token but must contain tokenHash(token), must have mode
// 0600, and must still authorize the token after a restart.
TEST_F(Rest, TokensAreStoredHashedAndSurviveRestart) {
  auto tokens = readFile(data + "/tokens.json");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->find(token), std::string::npos);
  EXPECT_NE(tokens->find(tokenHash(token)), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((data + "/tokens.json").c_str(), &st), 0);
  // Only the permission bits are compared; 0600 means read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // restart() keeps the fixture's token, so the 200 below shows that the stored hash was loaded
  // again.
  restart();
  EXPECT_EQ(get("/api/v1/vms").status, 200);
}

// Walks the manual login: create a session, poll while it is pending, fetch the approval page,
// post the approval, then poll once more for the token.
TEST(Login, ApprovalPageCompletesTheNextPoll) {
  TempDir tmp;
  // With autoApprove=false the session stays pending until the approval form is posted.
  DevServer srv(tmp.path() + "/data", /*autoApprove=*/false);
  // Login calls carry no token; an empty body is sent.
  Reply s = httpRequest(srv.port(), "POST", "/api/v1/login/session", "", std::string());
  ASSERT_EQ(s.status, 200);
  auto sj = s.json();
  std::string sid = sj.at("session_id");
  std::string url = sj.at("login_url");
  // The login URL must be the server's own url() followed by /login?session_id= and exactly the
  // session id.
  std::string prefix = srv.server().url() + "/login?session_id=";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_EQ(url.substr(prefix.size()), sid);

  Reply p1 = httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid);
  EXPECT_EQ(p1.status, 200);
  EXPECT_EQ(p1.json().value("status", ""), "pending");
  EXPECT_FALSE(p1.json().contains("token"));

  // Strips the scheme, host and port from the login URL, leaving its path and query.
  Reply page = httpRequest(srv.port(), "GET", url.substr(srv.server().url().size()));
  EXPECT_EQ(page.status, 200);
  // The page holds a form that posts to /login/approve and names the session.
  EXPECT_NE(page.body.find("action=\"/login/approve\""), std::string::npos);
  EXPECT_NE(page.body.find(sid), std::string::npos);

  // A form naming an unknown session is answered with 404 and approves nothing.
  Reply wrong = httpRequest(srv.port(), "POST", "/login/approve", "", std::string("session_id=nope"),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(wrong.status, 404);
  Reply ok = httpRequest(srv.port(), "POST", "/login/approve", "", "session_id=" + sid,
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(ok.status, 200);

  // After approval the next poll completes and hands out a token that works on the API at once.
  Reply p2 = httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid);
  ASSERT_EQ(p2.status, 200);
  auto pj = p2.json();
  EXPECT_EQ(pj.value("status", ""), "complete");
  std::string tok = pj.value("token", "");
  ASSERT_FALSE(tok.empty());
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/api/v1/vms", tok).status, 200);

  // The session is spent: no second token from it.
  expectError(httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid), 404, "spent session");
  // An unknown id gets a 404 and a poll with no session_id gets a 400, both as JSON errors.
  expectError(httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=unknown"), 404, "unknown session");
  expectError(httpRequest(srv.port(), "GET", "/api/v1/login/poll"), 400, "no session id");
  // A session id made of percent-encoded markup is simply an unknown session, so the page answers
  // 404.
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/login?session_id=%3Cscript%3E").status, 404);
}

// A forked child switches to another uid and tries to approve, and must get a 403. The session
// then stays pending, and afterwards the serving user can still approve it.
TEST(Login, OnlyTheServingUserCanApprove) {
  // Skipped unless the test runs as root, since only root can switch to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another local user";
  TempDir tmp;
  DevServer srv(tmp.path() + "/data", /*autoApprove=*/false);
  Reply s = httpRequest(srv.port(), "POST", "/api/v1/login/session", "", std::string());
  std::string sid = s.json().at("session_id");
  pid_t child = ::fork();
  // Runs only in the child. The gid is switched before the uid, because once the uid is dropped
  // the process may no longer change its gid. Exit code 2 marks a failed switch, and _exit leaves
  // without running the parent's exit handlers or test teardown in the child.
  if (child == 0) {
    // Another local user who learnt (or made) a session id tries to approve it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The child's result becomes its exit code: 0 for the expected 403, 1 for anything else.
    Reply r = httpRequest(srv.port(), "POST", "/login/approve", "", "session_id=" + sid,
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
    ::_exit(r.status == 403 ? 0 : 1);
  }
  int status = 0;
  // waitpid must return the child's pid, and the child must have exited normally, before its exit
  // code is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's approval must be refused with 403";
  // The refused approval left the session pending.
  Reply p = httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid);
  EXPECT_EQ(p.json().value("status", ""), "pending");
  // The serving user still can.
  EXPECT_EQ(httpRequest(srv.port(), "POST", "/login/approve", "", "session_id=" + sid,
                        {{"Content-Type", "application/x-www-form-urlencoded"}}).status, 200);
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid).json().value("status", ""),
            "complete");
}

// Even with automatic approval on, only a poll from the serving user completes the login; another
// user's poll stays pending and receives no token.
TEST(Login, AutoApprovalOnlyForTheServingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another local user";
  TempDir tmp;
  DevServer srv(tmp.path() + "/data", /*autoApprove=*/true);
  Reply s = httpRequest(srv.port(), "POST", "/api/v1/login/session", "", std::string());
  const std::string sid = s.json().at("session_id");
  pid_t child = ::fork();
  if (child == 0) {
    // Another local user polls: no token for them, the login waits for an approval.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Reply r = httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid);
    // The child checks the raw body for the quoted "pending" value and requires that the word
    // token appears nowhere in it.
    const bool pending = r.status == 200 && r.body.find("\"pending\"") != std::string::npos &&
                         r.body.find("token") == std::string::npos;
    ::_exit(pending ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's poll must stay pending";
  // The serving user's own poll completes at once.
  Reply p = httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid);
  // The parent, running as the serving user, gets a complete login on its first poll.
  EXPECT_EQ(p.json().value("status", ""), "complete");
  EXPECT_FALSE(p.json().value("token", "").empty());
}

// Tests the Host and Origin checks on every login step. Foreign host names, another port and
// cross-site form posts all get a 403, while the server's own loopback names pass.
TEST(Login, ForeignHostsAndCrossSitePostsAreRefused) {
  TempDir tmp;
  DevServer srv(tmp.path() + "/data", /*autoApprove=*/false);
  const std::string port = std::to_string(srv.port());
  const std::map<std::string, std::string> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Adds the form content type to a header map, so that each approval post is a well-formed form
  // and is refused only for its Host or Origin.
  auto with = [&](std::map<std::string, std::string> h) {
    h.insert(form.begin(), form.end());
    return h;
  };
  // A session created with Host localhost:PORT succeeds, so localhost is an accepted name.
  Reply s = httpRequest(srv.port(), "POST", "/api/v1/login/session", "", std::string(), {{"Host", "localhost:" + port}});
  ASSERT_EQ(s.status, 200);
  const std::string sid = s.json().at("session_id");

  // A page whose own name was made to resolve to 127.0.0.1 reaches none of the login steps.
  const std::string evil = "rebind.evil.example:" + port;
  // Same address and port, but the Host names a foreign domain: the JSON API answers 403 with this
  // exact error text.
  Reply r1 = httpRequest(srv.port(), "POST", "/api/v1/login/session", "", std::string(), {{"Host", evil}});
  EXPECT_EQ(r1.status, 403);
  EXPECT_EQ(r1.json().value("error", ""), "forbidden: the Host header does not name this devserver");
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid, "", std::nullopt, {{"Host", evil}}).status,
            403);
  // The HTML login page gives the same refusal as plain text ending in a newline, instead of JSON.
  Reply page = httpRequest(srv.port(), "GET", "/login?session_id=" + sid, "", std::nullopt, {{"Host", evil}});
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "forbidden: the Host header does not name this devserver\n");
  EXPECT_EQ(httpRequest(srv.port(), "POST", "/login/approve", "", "session_id=" + sid, with({{"Host", evil}})).status, 403);
  // The right address with another port is another service's name.
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/login?session_id=" + sid, "", std::nullopt,
                        {{"Host", "127.0.0.1:" + std::to_string(srv.port() == 1 ? 2 : 1)}}).status,
            403);

  // A form posted from another site's page.
  for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1:1"}) {
    Reply cross = httpRequest(srv.port(), "POST", "/login/approve", "", "session_id=" + sid,
                              with({{"Host", "127.0.0.1:" + port}, {"Origin", origin}}));
    EXPECT_EQ(cross.status, 403) << origin;
    EXPECT_EQ(cross.body, "forbidden: cross-site request\n") << origin;
  }
  // None of the refused steps approved the session.
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid).json().value("status", ""), "pending");

  // The page's own form, posted from the page itself, approves.
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/login?session_id=" + sid, "", std::nullopt, {{"Host", "[::1]:" + port}}).status,
            200);
  // Host and Origin both name the server exactly, so the post counts as coming from its own page;
  // just above, [::1] was also accepted as a loopback name.
  Reply ok = httpRequest(srv.port(), "POST", "/login/approve", "", "session_id=" + sid,
                         with({{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/api/v1/login/poll?session_id=" + sid).json().value("status", ""), "complete");
}

// The created record must hold exactly these keys in this order; the cid of each new VM is one
// more than the cid of the one before.
TEST_F(Rest, CreateGetListAnswerInTheClientsShape) {
  Reply c = create(ojson{{"name", "web1"}});
  ASSERT_EQ(c.status, 201) << c.body;
  auto vm = c.json();
  std::vector<std::string> keys;
  // items() walks the object in its stored key order, so the vector records the order in which the
  // server sent the keys.
  for (auto& [k, v] : vm.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "cid", "status", "console_path"}));
  EXPECT_EQ(vm["id"], "web1");
  EXPECT_EQ(vm["name"], "web1");
  EXPECT_EQ(vm["status"], "running");
  EXPECT_EQ(vm["console_path"], data + "/vms/web1/console.log");
  uint32_t cid = vm["cid"];
  EXPECT_GE(cid, 3u);

  ASSERT_EQ(create("web2").status, 201);
  // web2 was created right after web1, so its cid is web1's plus one.
  EXPECT_EQ(get("/api/v1/vms/web2").json()["cid"], cid + 1);
  // GET on one VM returns the same object as the create answer.
  EXPECT_EQ(get("/api/v1/vms/web1").json(), vm);
  auto list = get("/api/v1/vms").json();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "web1");
  EXPECT_EQ(list[1]["id"], "web2");
  // The root starts as a copy of the default image.
  EXPECT_TRUE(std::filesystem::exists(root("web1") + "/etc/os-release"));

  // A duplicate name gets a 409, an unknown image a 400, and an unknown id a 404.
  expectError(create("web1"), 409, "duplicate");
  expectError(create(ojson{{"name", "web3"}, {"image", "nosuch"}}), 400, "unknown image");
  expectError(get("/api/v1/vms/nosuch"), 404, "unknown ovra");
}

TEST_F(Rest, MalformedBodiesAreRefusedAndNothingIsCreated) {
  // Covers a missing body and non-JSON text, truncated JSON, values that are not objects, a name
  // that is missing, empty or not a string, optional fields of the wrong type, bad base64, file
  // entries without path or content, modes given as string, negative or float, an owner field, a
  // NUL in the name, and bytes that are not valid UTF-8.
  const char* bodies[] = {
      "",
      "not json",
      "{\"name\": \"x\"",
      "[]",
      "\"web1\"",
      "null",
      "{}",
      "{\"name\": 5}",
      "{\"name\": \"\"}",
      "{\"name\": \"x\", \"image\": 1}",
      "{\"name\": \"x\", \"disable_networking\": \"yes\"}",
      "{\"name\": \"x\", \"password\": []}",
      "{\"name\": \"x\", \"init_script\": \"***\"}",
      "{\"name\": \"x\", \"init_script\": 7}",
      "{\"name\": \"x\", \"files\": {}}",
      "{\"name\": \"x\", \"files\": [1]}",
      "{\"name\": \"x\", \"files\": [{\"path\": \"a\"}]}",
      "{\"name\": \"x\", \"files\": [{\"content\": \"YQ==\"}]}",
      "{\"name\": \"x\", \"files\": [{\"path\": 1, \"content\": \"YQ==\"}]}",
      "{\"name\": \"x\", \"files\": [{\"path\": \"a\", \"content\": \"not base64!\"}]}",
      "{\"name\": \"x\", \"files\": [{\"path\": \"a\", \"content\": \"YQ==\", \"mode\": \"0644\"}]}",
      "{\"name\": \"x\", \"files\": [{\"path\": \"a\", \"content\": \"YQ==\", \"mode\": -1}]}",
      "{\"name\": \"x\", \"files\": [{\"path\": \"a\", \"content\": \"YQ==\", \"mode\": 1e3}]}",
      "{\"name\": \"x\", \"files\": [{\"path\": \"a\", \"content\": \"YQ==\", \"owner\": 0}]}",
      "{\"name\": \"\\u0000\"}",
      "{\"name\": \"\xff\xfe\"}",
  };
  // Each body doubles as its own failure label.
  for (const char* b : bodies) expectError(post("/api/v1/vms", std::string(b)), 400, b);
  // No body, however far it got through parsing, left a VM behind.
  EXPECT_EQ(get("/api/v1/vms").json(), ojson::array());
  EXPECT_EQ(create("x").status, 201) << "still serving after all of that";
}

// Names containing dots, a leading dash, a space, a slash or a newline are refused at create; ids
// in paths are percent-decoded before the same check is made.
TEST_F(Rest, BadIdsAreRefused) {
  ASSERT_EQ(create("web1").status, 201);
  const char* names[] = {".", "..", "-rf", "a b", "../web1", "a/b", ".hidden", "x\ny"};
  for (const char* n : names) expectError(create(n), 400, std::string("create ") + n);
  const char* paths[] = {
      "/api/v1/vms/..%2Fweb1",   "/api/v1/vms/%2e%2e",      "/api/v1/vms/%2E",
      "/api/v1/vms/a%00b",       "/api/v1/vms/a%2Fb/pause", "/api/v1/vms/%zz",
      "/api/v1/vms/web1%",       "/api/v1/vms/-web1",
  };
  // Each path decodes to a dot name, a slash, a NUL or a leading dash, or has a broken escape
  // (%zz, trailing %), and must get a 400; a correctly encoded ordinary id, as checked after the
  // loop, is accepted.
  for (const char* p : paths) {
    Reply r = get(p);
    EXPECT_TRUE(r.status == 400) << p << " -> " << r.status << " " << r.body;
    // The status was already checked; passing r.status checks only the JSON shape of the error.
    expectError(r, r.status, p);
  }
  // A percent-encoded valid id is the id.
  EXPECT_EQ(get("/api/v1/vms/w%65b1").status, 200);
  // A session id of ".." is refused with a 400 instead of being looked up.
  expectError(httpRequest(srv->port(), "DELETE", "/api/v1/vms/web1/sessions/..", token), 400, "session ..");
}

// Files from the create request land under the VM root with the given content and mode.
TEST_F(Rest, InjectedFilesLandInsideWithTheirModes) {
  ojson files = ojson::array();
  // 420 in decimal is 0644 in octal; either kind of literal becomes the same JSON number.
  files.push_back({{"path", "hello.txt"}, {"content", b64("hello\n")}, {"mode", 420}});
  // A leading slash is taken relative to the VM root, as the expected path "usr/local/bin/tool"
  // shows.
  files.push_back({{"path", "/usr/local/bin/tool"}, {"content", b64("#!/bin/sh\necho hi\n")}, {"mode", 0755}});
  files.push_back({{"path", ".claude/.credentials.json"}, {"content", b64("{}")}, {"mode", 0600}});
  // 06755 asks for the set-user-id and set-group-id bits, but the file is expected with mode 0755,
  // so those bits are dropped.
  files.push_back({{"path", "setid"}, {"content", b64("")}, {"mode", 06755}});
  // With no mode given, the file gets 0644.
  files.push_back({{"path", "nomode"}, {"content", b64("x")}});
  Reply r = create(ojson{{"name", "web1"}, {"files", files}});
  ASSERT_EQ(r.status, 201) << r.body;
  struct Want {
    const char* path;
    std::string content;
    mode_t mode;
  } wants[] = {
      {"hello.txt", "hello\n", 0644},
      {"usr/local/bin/tool", "#!/bin/sh\necho hi\n", 0755},
      {".claude/.credentials.json", "{}", 0600},
      {"setid", "", 0755},
      {"nomode", "x", 0644},
  };
  for (const auto& w : wants) {
    std::string p = root("web1") + "/" + w.path;
    auto got = readFile(p);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(*got, w.content) << p;
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The 07777 mask keeps the special bits in the comparison, so a surviving setuid bit would
    // fail it.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << p;
  }
}

// Each case pairs a valid file with an escaping one. The whole create must be refused, with no
// partial VM folder, no stray escape file and nothing written outside.
TEST_F(Rest, TraversalInInjectedFilesIsRefused) {
  std::string outside = tmp.path() + "/outside";
  ASSERT_FALSE(mkdirAll(outside, 0755));
  // An image whose folder holds a link pointing out of the ovra.
  std::string img = data + "/images/linky";
  ASSERT_FALSE(mkdirAll(img, 0755));
  // symlink(target, linkpath) creates img/out pointing at outside.
  ASSERT_EQ(::symlink(outside.c_str(), (img + "/out").c_str()), 0);
  struct Case {
    std::string image;
    std::string path;
  } cases[] = {
      {"default", "../escape"},
      {"default", "../../escape"},
      {"default", "/../escape"},
      {"default", "a/../../escape"},
      {"default", "a/b/../../../escape"},
      {"default", ".."},
      {"default", "/"},
      {"default", ""},
      {"linky", "out/escape"},
      {"linky", "/out/escape"},
      {"linky", "out/../escape"},
  };
  // The cases are parent references, the bare root "/" and an empty path, and paths that go
  // through the symlink.
  for (const auto& c : cases) {
    ojson files = ojson::array();
    // fine.txt comes first and is valid, so the refusal must also leave no trace of that earlier
    // file.
    files.push_back({{"path", "fine.txt"}, {"content", b64("ok")}});
    files.push_back({{"path", c.path}, {"content", b64("pwned")}, {"mode", 0644}});
    Reply r = create(ojson{{"name", "t1"}, {"image", c.image}, {"files", files}});
    expectError(r, 400, c.image + ":" + c.path);
    expectError(get("/api/v1/vms/t1"), 404, "no ovra after a refused create");
    EXPECT_FALSE(std::filesystem::exists(data + "/vms/t1")) << c.path;
  }
  // No escape file may appear in the data folder, in the vms folder or at the refused VM's path.
  for (const char* p : {"/escape", "/vms/escape", "/vms/t1/escape"}) {
    EXPECT_FALSE(std::filesystem::exists(data + p)) << p;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/escape"));
  // The symlink's target must still be empty.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// Runs a table of actions: steps answered with 200 change the status and each add one report; the
// others answer with a JSON error and leave the status as it was.
TEST_F(Rest, StateRulesAndReports) {
  ASSERT_EQ(create("web1").status, 201);
  struct Step {
    const char* action;
    int status;
    const char* after;
  } steps[] = {
      {"resume", 409, "running"},  {"pause", 200, "paused"},     {"pause", 409, "paused"},
      {"reboot", 409, "paused"},   {"resume", 200, "running"},   {"suspend", 200, "suspended"},
      {"pause", 409, "suspended"}, {"suspend", 409, "suspended"}, {"resume", 200, "running"},
      {"reboot", 200, "running"},  {"pause", 200, "paused"},     {"suspend", 200, "suspended"},
      {"frobnicate", 404, "suspended"},
  };
  // Seven steps in the table answer 200, so together with the creation report the list must hold 8
  // reports.
  size_t changes = 1;  // creation
  for (const auto& s : steps) {
    Reply r = post(std::string("/api/v1/vms/web1/") + s.action);
    std::string ctx = std::string(s.action) + " -> " + s.after;
    if (s.status == 200) {
      EXPECT_EQ(r.status, 200) << ctx << ": " << r.body;
      ++changes;
    } else {
      expectError(r, s.status, ctx);
    }
    // The status is checked after every step, refused ones included.
    EXPECT_EQ(status("web1"), s.after) << ctx;
  }
  auto reps = get("/api/v1/vms/web1/reports").json();
  ASSERT_TRUE(reps.is_array());
  ASSERT_EQ(reps.size(), changes);
  for (const auto& rep : reps) {
    std::vector<std::string> keys;
    for (auto& [k, v] : rep.items()) keys.push_back(k);
    // Each report starts with timestamp and then message; further keys such as data may follow.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], "timestamp");
    EXPECT_EQ(keys[1], "message");
    // The timestamp is a string of exactly 20 characters.
    EXPECT_EQ(rep["timestamp"].get<std::string>().size(), 20u) << rep["timestamp"];
  }
  // The last change went from paused to suspended, and its report carries both the new and the
  // previous status.
  EXPECT_EQ(reps.back()["message"], "Ovra suspended");
  EXPECT_EQ(reps.back()["data"]["status"], "suspended");
  EXPECT_EQ(reps.back()["data"]["from"], "paused");
  // Wrong methods on action paths.
  expectError(get("/api/v1/vms/web1/pause"), 405, "GET pause");
  // A PUT on a VM path is refused with 405, just as GET is on an action path.
  expectError(httpRequest(srv->port(), "PUT", "/api/v1/vms/web1", token, std::string("{}")), 405, "PUT vm");

  // The console log holds text lines for the pause and suspend changes.
  std::string console = get("/api/v1/vms/web1/console").body;
  EXPECT_NE(console.find("Ovra paused"), std::string::npos) << console;
  EXPECT_NE(console.find("Ovra suspended to disk"), std::string::npos) << console;
}

// Delete answers 204 with an empty body and removes both the record and the folder; a second
// delete gets a 404, and the name can then be used again.
TEST_F(Rest, DeleteRemovesRecordAndFolder) {
  ASSERT_EQ(create("web1").status, 201);
  Reply d = del("/api/v1/vms/web1");
  EXPECT_EQ(d.status, 204);
  EXPECT_TRUE(d.body.empty());
  expectError(get("/api/v1/vms/web1"), 404, "after delete");
  EXPECT_FALSE(std::filesystem::exists(data + "/vms/web1"));
  expectError(del("/api/v1/vms/web1"), 404, "second delete");
  // The id is free again.
  EXPECT_EQ(create("web1").status, 201);
}

// A password given at create is shown as given; without one, a generated password of at least 16
// characters is shown.
TEST_F(Rest, PasswordsShowAndReset) {
  ASSERT_EQ(create(ojson{{"name", "web1"}, {"password", "s3cret"}}).status, 201);
  ASSERT_EQ(create("web2").status, 201);
  EXPECT_EQ(get("/api/v1/vms/web1/password").json(), (ojson{{"password", "s3cret"}}));
  std::string generated = get("/api/v1/vms/web2/password").json().value("password", "");
  EXPECT_GE(generated.size(), 16u);

  // A body with a password sets it, and the answer repeats it.
  Reply set = post("/api/v1/vms/web1/reset-password", std::string("{\"password\":\"chosen\"}"));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.json(), (ojson{{"password", "chosen"}}));
  // With no body a new password is generated, which differs from the chosen one.
  Reply rnd = post("/api/v1/vms/web1/reset-password", std::nullopt);
  EXPECT_EQ(rnd.status, 200);
  std::string fresh = rnd.json().value("password", "");
  EXPECT_GE(fresh.size(), 16u);
  EXPECT_NE(fresh, "chosen");
  EXPECT_EQ(get("/api/v1/vms/web1/password").json()["password"], fresh);
  // Bad JSON and a non-string password are refused with 400, and the check after them confirms the
  // stored password is unchanged.
  expectError(post("/api/v1/vms/web1/reset-password", std::string("{nope")), 400, "bad reset body");
  expectError(post("/api/v1/vms/web1/reset-password", std::string("{\"password\":1}")), 400, "number password");
  EXPECT_EQ(get("/api/v1/vms/web1/password").json()["password"], fresh);
}

// A restart reloads the VM list, the reports, the passwords and the status.
TEST_F(Rest, StateSurvivesRestart) {
  ASSERT_EQ(create(ojson{{"name", "web1"}, {"password", "pw1"}}).status, 201);
  ASSERT_EQ(create("web2").status, 201);
  ASSERT_EQ(post("/api/v1/vms/web1/pause").status, 200);
  ASSERT_EQ(del("/api/v1/vms/web2").status, 204);
  auto before = get("/api/v1/vms").json();
  auto reportsBefore = get("/api/v1/vms/web1/reports").json();
  restart();
  EXPECT_EQ(get("/api/v1/vms").json(), before);
  EXPECT_EQ(get("/api/v1/vms/web1/reports").json(), reportsBefore);
  EXPECT_EQ(get("/api/v1/vms/web1/password").json()["password"], "pw1");
  EXPECT_EQ(status("web1"), "paused");
  EXPECT_EQ(post("/api/v1/vms/web1/resume").status, 200);
  // Ids of the virtual machines are never handed out twice.
  Reply c = create("web3");
  ASSERT_EQ(c.status, 201);
  // If web1 has cid c, web2 had c+1 and was deleted; web3 still gets c+2, so a deleted VM's cid is
  // not reused, even across a restart.
  EXPECT_EQ(c.json()["cid"], before[0]["cid"].get<uint32_t>() + 2);
}

// The script is sent as base64. It prints its working directory, writes to stderr, creates a file
// and exits with 3.
TEST_F(Rest, InitScriptRunsInTheOvraAndReportsItsEnd) {
  std::string script = "echo \"init in $(pwd)\"\necho to-stderr >&2\necho made > made.txt\nexit 3\n";
  Reply r = create(ojson{{"name", "web1"}, {"init_script", b64(script)}});
  ASSERT_EQ(r.status, 201) << r.body;
  std::string console;
  // Polls the console up to 100 times at 50 ms, about 5 seconds, for the end line; the checks
  // after the loop run on whatever was last read.
  for (int i = 0; i < 100; ++i) {
    console = get("/api/v1/vms/web1/console").body;
    if (console.find("Init script exited") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The expected working directory is the root's canonical form, with symlinks in the temporary
  // path resolved.
  std::string realRoot = std::filesystem::canonical(root("web1"));
  EXPECT_NE(console.find("init in " + realRoot + "\n"), std::string::npos) << console;
  // Output on stderr reaches the console too.
  EXPECT_NE(console.find("to-stderr\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Init script exited with code 3"), std::string::npos) << console;
  // made.txt was written by a relative path, so the script ran with the VM root as its working
  // directory.
  EXPECT_EQ(*readFile(root("web1") + "/made.txt"), "made\n");
  auto reps = get("/api/v1/vms/web1/reports").json();
  // The last report carries the script's exit code.
  EXPECT_EQ(reps.back()["data"]["exit_code"], 3);
}

TEST_F(Rest, InitScriptIsStoppedAtItsTimeLimit) {
  // Restarts with a 1-second init time limit, so the 30-second sleep must be cut short.
  restart(1);
  Reply r = create(ojson{{"name", "web1"}, {"init_script", b64("echo started\nsleep 30\necho never\n")}});
  ASSERT_EQ(r.status, 201);
  std::string console;
  for (int i = 0; i < 100; ++i) {
    console = get("/api/v1/vms/web1/console").body;
    if (console.find("timed out") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(console.find("started\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Init script timed out after 1 seconds"), std::string::npos) << console;
  // "never" is missing, so the script was stopped before its sleep ended.
  EXPECT_EQ(console.find("never"), std::string::npos) << console;
  EXPECT_EQ(get("/api/v1/vms/web1/reports").json().back()["data"]["timed_out"], true);
}

TEST_F(Rest, ConsoleLogIsBounded) {
  // The script writes 20,000,000 bytes of 'x', more than the 16 MiB (16,777,216 byte) cap on the
  // console log.
  Reply r = create(ojson{{"name", "loud"}, {"init_script", b64("head -c 20000000 /dev/zero | tr '\\0' x\n")}});
  ASSERT_EQ(r.status, 201) << r.body;
  // Waits up to 200 × 50 ms, 10 seconds, for a second report after the creation one, which marks
  // the end of the script.
  for (int i = 0; i < 200; ++i) {
    auto reps = get("/api/v1/vms/loud/reports").json();
    if (reps.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The pause comes after the log is already full.
  ASSERT_EQ(post("/api/v1/vms/loud/pause").status, 200);
  std::string console = get("/api/v1/vms/loud/console").body;
  // The log is exactly 16 << 20 bytes, the closing note included.
  EXPECT_EQ(console.size(), 16u << 20);
  const std::string note = "\n[console log full; further output dropped]\n";
  ASSERT_GE(console.size(), note.size());
  EXPECT_EQ(console.substr(console.size() - note.size()), note);
  // The pause line was dropped like any other output once the log was full.
  EXPECT_EQ(console.find("Ovra paused"), std::string::npos);
}

// An image is a folder under data/images, and its size is the sum of its file sizes: 1000 + 536 =
// 1536 bytes here.
TEST_F(Rest, ImagesAreFoldersWithComputedSizes) {
  std::string img = data + "/images/tiny";
  ASSERT_FALSE(mkdirAll(img + "/sub", 0755));
  ASSERT_TRUE(writeFileAtomic(img + "/a", std::string(1000, 'a'), 0644));
  ASSERT_TRUE(writeFileAtomic(img + "/sub/b", std::string(536, 'b'), 0644));
  auto imgs = get("/api/v1/images").json();
  ASSERT_TRUE(imgs.is_array());
  // Two images are listed, default first and then tiny.
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(imgs[0]["name"], "default");
  EXPECT_EQ(imgs[0]["path"], data + "/images/default");
  EXPECT_EQ(imgs[0]["size"], treeSize(data + "/images/default"));
  EXPECT_GT(imgs[0]["size"].get<int64_t>(), 0);
  EXPECT_EQ(imgs[1], (ojson{{"name", "tiny"}, {"path", img}, {"size", 1536}}));
  // A VM made from tiny gets the image's nested files in its root.
  Reply c = create(ojson{{"name", "t"}, {"image", "tiny"}});
  ASSERT_EQ(c.status, 201);
  EXPECT_EQ(*readFile(root("t") + "/sub/b"), std::string(536, 'b'));
}

// Without shells the session list is an empty array; killing an unknown session gets a 404, and so
// does listing the sessions of an unknown VM.
TEST_F(Rest, SessionsAreEmptyWithoutShells) {
  ASSERT_EQ(create("web1").status, 201);
  Reply l = get("/api/v1/vms/web1/sessions");
  EXPECT_EQ(l.status, 200);
  EXPECT_EQ(l.json(), ojson::array());
  expectError(del("/api/v1/vms/web1/sessions/s1"), 404, "kill unknown session");
  expectError(get("/api/v1/vms/nosuch/sessions"), 404, "sessions of unknown ovra");
}

TEST_F(Rest, MalformedHttpIsAnsweredNotFatal) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET /api/v1/vms HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST /api/v1/vms/web1/reset-password HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: 2000000\r\n\r\n",
       413},
  };
  // Expected answers: 400 for a garbage request line and for a non-numeric Content-Length, 431 for
  // a 20,000-byte header, and 413 for a declared body of 2,000,000 bytes on reset-password,
  // answered although no body bytes follow.
  for (const auto& c : cases) {
    Reply r = rawRequest(srv->port(), c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 60) << " -> " << r.body;
  }
  // Bodies of up to 64 MiB are accepted where files travel: creating an ovra.
  std::string big(3 << 20, 'q');
  // 3 << 20 is 3 MiB of raw bytes; base64 grows that by 4/3 to 4 MiB in the body, far more than
  // reset-password accepted above, yet create takes it.
  ojson files = ojson::array();
  files.push_back({{"path", "big.bin"}, {"content", b64(big)}});
  Reply created = create(ojson{{"name", "big"}, {"files", files}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(*readFile(root("big") + "/big.bin"), big);
  // ... also when the client asks first, as libcurl does for large bodies.
  std::string body = ojson{{"name", "big2"}, {"files", files}}.dump();
  Reply asked = rawRequest(srv->port(), "POST /api/v1/vms HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                            "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // interim collects interim status codes: the server must send exactly one 100 Continue before
  // the final 201.
  EXPECT_EQ(asked.interim, std::vector<int>{100}) << "the interim answer comes first";
  EXPECT_EQ(asked.status, 201) << asked.body;
  // A chunked body over the limit of other paths is refused too.
  Reply chunked = rawRequest(srv->port(), "POST /api/v1/vms/big/reset-password HTTP/1.1\r\nHost: x\r\n"
                                          "Authorization: Bearer " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "200000\r\nabc");
  // The chunk size line is hexadecimal: 0x200000 is 2,097,152 bytes, and the 413 comes although
  // only three bytes of that chunk were sent.
  EXPECT_EQ(chunked.status, 413);

  // Unknown paths, shallow or deep, are answered with JSON 404 errors.
  expectError(get("/nowhere"), 404, "unknown path");
  expectError(get("/api/v1/vms/web1/unknown/deeper"), 404, "unknown deep path");
  EXPECT_EQ(get("/api/v1/vms").status, 200);
  // A base URL with a trailing slash gives doubled slashes.
  EXPECT_EQ(get("//api/v1/vms").status, 200);
}

// With a certificate and key set, the server gives https URLs, serves login and the API over TLS
// and runs a command over WebSocket TLS; plain HTTP and a client trusting another certificate get
// no answer.
TEST(Tls, ServesHttpsAndWssOnly) {
  TempDir tmp;
  auto files = testing::makeSelfSigned(tmp.path());
  ServerOptions net;
  net.tlsCert = files.cert;
  net.tlsKey = files.key;
  DevServer srv(tmp.path() + "/data", true, 300, net);
  EXPECT_EQ(srv.server().url(), "https://127.0.0.1:" + std::to_string(srv.port()));

  // Each https call trusts only the given self-signed certificate.
  Reply s = testing::httpsRequest(srv.port(), files.cert, "POST", "/api/v1/login/session", "", std::string());
  ASSERT_EQ(s.status, 200) << s.body;
  std::string sid = s.json().at("session_id");
  EXPECT_EQ(s.json().at("login_url"), srv.server().url() + "/login?session_id=" + sid);
  // Automatic approval is on, so the first poll already holds the token.
  Reply p = testing::httpsRequest(srv.port(), files.cert, "GET", "/api/v1/login/poll?session_id=" + sid);
  std::string tok = p.json().value("token", "");
  ASSERT_FALSE(tok.empty()) << p.body;
  expectError(testing::httpsRequest(srv.port(), files.cert, "GET", "/api/v1/vms"), 401, "https without token");
  Reply c = testing::httpsRequest(srv.port(), files.cert, "POST", "/api/v1/vms", tok, std::string("{\"name\":\"t\"}"));
  ASSERT_EQ(c.status, 201) << c.body;

  // Runs a shell command in VM t over the TLS WebSocket, returning its output and the final exit
  // message with code 4.
  auto [out, end] = testing::wssExec(srv.port(), files.cert, tok, "t", "echo over-tls; exit 4");
  EXPECT_EQ(out, "over-tls\n");
  EXPECT_EQ(end, (ojson{{"type", "exit"}, {"code", 4}}));

  // Plain HTTP on the TLS port gets no answer; a client trusting another certificate refuses.
  EXPECT_EQ(httpRequest(srv.port(), "GET", "/api/v1/vms").status, -1);
  // A second self-signed pair; a client that trusts only this one rejects the server's
  // certificate, so the request ends with status -1.
  auto other = testing::makeSelfSigned(tmp.path() + "/data");
  EXPECT_EQ(testing::httpsRequest(srv.port(), other.cert, "GET", "/api/v1/vms").status, -1);
}

TEST(Listen, ParsesAddressesAndRefusesNonLoopback) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:1", true, "127.0.0.1", 1},
      {":9", true, "127.0.0.1", 9},
      {"[::1]:65535", true, "::1", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:x", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"[::1]8080", false, "", 0},
  };
  // A fresh ServerOptions for each case, so no host or port from an earlier case carries over.
  for (const auto& c : cases) {
    ServerOptions o;
    auto r = parseListen(c.addr, o);
    EXPECT_EQ(bool(r), c.ok) << c.addr;
    // Host and port are compared only for cases that should parse and did.
    if (c.ok && r) {
      EXPECT_EQ(o.host, c.host) << c.addr;
      EXPECT_EQ(o.port, c.port) << c.addr;
    }
  }
  TempDir tmp;
  ServiceOptions so;
  so.dataDir = tmp.path();
  Service service(so);
  ServerOptions remote;
  remote.host = "0.0.0.0";
  // allowRemote keeps its default of false here.
  Server refused(service, remote);
  auto r = refused.start();
  ASSERT_FALSE(r);
  // The error message must say that the host is not a loopback address.
  EXPECT_NE(r.error().message().find("not a loopback address"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace ovra::devserver
