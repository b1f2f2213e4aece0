#include "client/api.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <strings.h>


#include "base/error.h"
#include "base/json_raw.h"
#include "base/quote.h"
#include "client/config.h"

namespace ovra::client {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "GET" -> "Get": the way transport failures name the request.
std::string methodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

struct Transfer {
  Response resp;
  const BodySink* sink = nullptr;
  CURL* curl = nullptr;
  Error sinkError;
  const std::string* upload = nullptr;
  size_t uploadOff = 0;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a redirect or 100-continue starts a new header block
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->resp.headers[name] = std::string(value);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->sink) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == t->sink->status) {
      if (Error e = t->sink->write(std::string_view(data, len))) {
        t->sinkError = e;
        return 0;  // aborts the transfer
      }
      t->resp.streamed = true;
      return len;
    }
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onUpload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t want = size * n;
  const size_t left = t->upload->size() - t->uploadOff;
  const size_t k = std::min(want, left);
  std::copy_n(t->upload->data() + t->uploadOff, k, buf);
  t->uploadOff += k;
  return k;
}

// Loopback is never sent through a proxy, as users expect for a local service, while the standard
// proxy variables (both spellings) still apply to everything else.
std::string noProxyList() {
  std::string list = env("NO_PROXY");
  if (list.empty()) list = env("no_proxy");
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

struct Hop {
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // null: no body
  bool auth = false;
};

struct HopResult {
  CURLcode rc = CURLE_OK;
  std::string detail;       // error text for a failed transfer
  std::string redirectURL;  // absolute Location of a redirect answer
};

bool headerValueIsSafe(std::string_view v) {
  // Control bytes in a header value would end the header early and inject others.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string hostOf(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = host;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// Names connection failures the way network tools commonly do ("dial tcp HOST:PORT: connect:
// connection refused"), which says more to a user than the library's own wording.
std::string dialDetail(CURL* curl, CURLcode rc, const std::string& url) {
  std::string detail;
  if (rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST) return detail;
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  CURLU* u = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      detail = fmt::format("dial tcp: lookup {}: no such host", host);
    } else if (osErrno != 0) {
      detail = fmt::format("dial tcp {}:{}: connect: {}", host, port, errnoText(static_cast<int>(osErrno)));
    }
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return detail;
}

HopResult performHop(const Hop& hop, Transfer& t) {
  HopResult r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.rc = CURLE_FAILED_INIT;
    r.detail = "cannot initialise HTTP client";
    return r;
  }
  t.curl = curl;
  t.resp = Response{};
  t.uploadOff = 0;
  t.upload = hop.body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  const std::string& m = hop.method;

  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Paths go out exactly as built: ".." in an id must not turn into another endpoint.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "ovra");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxyList().c_str());
  if (hop.url.size() >= 5 && strncasecmp(hop.url.c_str(), "http:", 5) == 0 && env("http_proxy").empty() &&
      !env("HTTP_PROXY").empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, env("HTTP_PROXY").c_str());
  }
  const std::string caFile = env("SSL_CERT_FILE");
  const std::string caDir = env("SSL_CERT_DIR");
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, caDir.c_str());

  if (m == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (hop.body) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    headers = curl_slist_append(headers, "Expect:");
  } else if (m == "POST" || m == "PUT") {
    // An empty body still says so explicitly.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }
  headers = curl_slist_append(headers, "Accept:");
  if (hop.auth) headers = curl_slist_append(headers, ("Authorization: Bearer " + apiToken()).c_str());
  if (m == "POST" || m == "PUT") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
  } else {
    headers = curl_slist_append(headers, "Content-Type:");  // never a default one
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  r.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.resp.status);
  if (r.rc != CURLE_OK) {
    r.detail = dialDetail(curl, r.rc, hop.url);
    if (r.detail.empty()) r.detail = errbuf[0] ? errbuf : curl_easy_strerror(r.rc);
  } else {
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) r.redirectURL = location;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  t.curl = nullptr;
  return r;
}

// Follows redirects the way HTTP clients conventionally do: 301, 302 and 303 turn any method but
// GET and HEAD into a GET without a body, 307 and 308 repeat the request as it was; the bearer
// token goes only to the original host and its subdomains; at most 10 redirects.
Result<Response> perform(std::string_view method, std::string_view url,
                         const std::optional<std::string>& body, bool withToken,
                         const BodySink* sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string urlStr(url);
  auto transportError = [&](const std::string& detail) {
    return Error::New(fmt::format("{} {}: {}", methodWord(method), quote(urlStr), detail));
  };
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, urlStr.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return fail(Error::New(fmt::format("parse {}: {}", quote(urlStr), curl_url_strerror(rc))));
    }
  }
  const bool auth = withToken && !apiToken().empty();
  if (auth && !headerValueIsSafe(apiToken())) {
    return fail(transportError("invalid header field value for \"Authorization\""));
  }

  const std::string originHost = hostOf(urlStr);
  Hop hop{std::string(method), urlStr, body ? &*body : nullptr, auth};
  Transfer t;
  t.sink = sink;
  for (int redirects = 0;; ++redirects) {
    HopResult r = performHop(hop, t);
    if (t.sinkError) return fail(t.sinkError);
    if (r.rc != CURLE_OK) {
      // Once the answer's head has arrived, a broken body is the reader's problem, as it would be
      // for any streamed body: the caller sees the answer and a body error.
      if (t.resp.status != 0 && (r.rc == CURLE_PARTIAL_FILE || r.rc == CURLE_RECV_ERROR)) {
        if (t.resp.streamed) return fail(Error::New("unexpected EOF"));
        t.resp.bodyError = Error::New("unexpected EOF");
        return std::move(t.resp);
      }
      return fail(transportError(r.detail));
    }
    const long st = t.resp.status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    if (!redirect || r.redirectURL.empty()) return std::move(t.resp);
    if (redirects >= 10) return fail(transportError("stopped after 10 redirects"));
    if (st != 307 && st != 308) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    const std::string dest = hostOf(r.redirectURL);
    if (dest != originHost && !dest.ends_with("." + originHost)) hop.auth = false;
    hop.url = r.redirectURL;
  }
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, bool segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = isUnreserved(c);
    // A path segment keeps the sub-delimiters; '/', '?' and '#' would change the endpoint.
    if (segment && !keep) keep = std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (!segment && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> buildChannelURL(std::string_view apiURLStr, std::string_view vmID, std::string_view kind) {
  const std::string raw(apiURLStr);
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return fail(Error::New(fmt::format("parse {}: net/url: invalid control character in URL", quote(raw))));
    }
  }
  // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
  size_t i = 0;
  while (i < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[i])) || raw[i] == '+' ||
                            raw[i] == '-' || raw[i] == '.')) {
    ++i;
  }
  if (i == 0 || i >= raw.size() || raw[i] != ':' || !std::isalpha(static_cast<unsigned char>(raw[0]))) {
    return fail(Error::New(fmt::format("parse {}: missing protocol scheme", quote(raw))));
  }
  std::string scheme = raw.substr(0, i);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = std::string_view(raw).substr(i + 1);
  std::string authority;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string tail;  // query and fragment, kept as they were
  const size_t q = rest.find_first_of("?#");
  if (q != std::string_view::npos) tail = std::string(rest.substr(q));
  if (scheme == "http") scheme = "ws";
  else if (scheme == "https") scheme = "wss";
  return scheme + "://" + authority + "/api/v1/vms/" + escape(vmID, true) + "/" + std::string(kind) + tail;
}

}  // namespace

Result<Response> apiDo(std::string_view method, std::string_view url, std::optional<std::string> body,
                       const BodySink* sink) {
  return perform(method, url, body, /*withToken=*/true, sink);
}

Result<Response> plainDo(std::string_view method, std::string_view url, std::optional<std::string> body) {
  return perform(method, url, body, /*withToken=*/false, nullptr);
}

Error handleError(const Response& resp) {
  if (resp.bodyError) return newError("HTTP {}", resp.status);
  auto doc = json::parseFirst(resp.body);
  if (!doc) return newError("HTTP {}", resp.status);
  if (doc->kind == json::Kind::Null) return Error::New("");
  if (doc->kind != json::Kind::Object) return newError("HTTP {}", resp.status);
  const json::Value* e = doc->find("error");
  if (!e || e->kind == json::Kind::Null) return Error::New("");
  if (e->kind != json::Kind::String) return newError("HTTP {}", resp.status);
  return Error::New(e->str());
}

std::string pathEscape(std::string_view s) { return escape(s, true); }
std::string queryEscape(std::string_view s) { return escape(s, false); }

std::optional<DialOptions> wsDialOptions(std::optional<DialOptions> opts) {
  if (apiToken().empty()) return opts;
  if (!opts) opts = DialOptions{};
  if (!opts->header) opts->header.emplace();
  (*opts->header)["Authorization"] = "Bearer " + apiToken();
  return opts;
}

Result<std::string> buildWSURL(std::string_view apiURLStr, std::string_view vmID) {
  return buildChannelURL(apiURLStr, vmID, "shell");
}
Result<std::string> buildProxyWSURL(std::string_view apiURLStr, std::string_view vmID) {
  return buildChannelURL(apiURLStr, vmID, "proxy");
}
Result<std::string> buildSyncWSURL(std::string_view apiURLStr, std::string_view vmID) {
  return buildChannelURL(apiURLStr, vmID, "sync");
}

}  // namespace ovra::client
