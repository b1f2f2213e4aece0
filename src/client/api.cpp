#include "client/api.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/beast_names.h"
#include "base/error.h"
#include "base/json_raw.h"
#include "base/quote.h"
#include "base/text.h"
#include "client/config.h"
#include "client/transport.h"
#include "client/url.h"

namespace ovra::client {

using namespace ovra::beast_names;

namespace {

// "GET" -> "Get": the way transport failures name the request.
std::string methodWord(std::string_view method) {
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

bool headerValueIsSafe(std::string_view v) {
  // Control bytes in a header value would end the header early and inject others.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string reasonText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

// Decodes a gzip body as it arrives (one or more members, as gzip itself allows).
class Gunzip {
 public:
  Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Passes the decoded bytes of `in` to `out`; an error of `out` ends the feed and is returned.
  template <class Out>
  Error feed(std::string_view in, Out&& out) {
    if (!ok_) return Error::New("gzip: cannot start the decoder");
    unsigned char buf[64 * 1024];
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member follows the one that ended.
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Error::New(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      }
      const size_t n = sizeof buf - z_.avail_out;
      if (n > 0) {
        if (Error e = out(std::string_view(reinterpret_cast<char*>(buf), n))) return e;
      }
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc == Z_BUF_ERROR && n == 0) break;
    }
    started_ = true;
    return {};
  }
  // The last member ended where the body ended (an empty body decodes to nothing).
  bool complete() const { return ended_ || !started_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool started_ = false;
};

struct Hop {
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // null: no body
  bool auth = false;
};

// A body held in memory (every answer but a streamed one) ends here: a service that sends more,
// or never stops, costs an error instead of all of the memory.
constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{64} << 20;

Error bodyTooLarge() { return Error::New("response body larger than 64 MiB"); }

struct HopResult {
  enum Kind { Answered, Transport, SinkFailed, BodyBroken, TooLarge } kind = Answered;
  Error err;
  std::string location;  // of a redirect answer, as sent
};

// The answer of one hop, the body going to the sink when the status is the one it wants.
class Receiver {
 public:
  Receiver(Response& resp, const BodySink* sink) : resp_(resp), sink_(sink) {}

  void start(bool gzip) {
    if (gzip) gunzip_.emplace();
  }
  Error put(std::string_view raw) {
    if (gunzip_) return gunzip_->feed(raw, [this](std::string_view s) { return deliver(s); });
    return deliver(raw);
  }
  bool complete() const { return !gunzip_ || gunzip_->complete(); }
  const Error& sinkError() const { return sinkError_; }
  bool tooLarge() const { return tooLarge_; }
  bool streams() const { return sink_ && resp_.status == sink_->status; }

 private:
  Error deliver(std::string_view s) {
    if (streams()) {
      if (Error e = sink_->write(s)) {
        sinkError_ = e;
        return e;
      }
      resp_.streamed = true;
      return {};
    }
    if (resp_.body.size() + s.size() > kMaxBodyBytes) {
      tooLarge_ = true;
      return bodyTooLarge();
    }
    resp_.body.append(s);
    return {};
  }
  Response& resp_;
  const BodySink* sink_;
  std::optional<Gunzip> gunzip_;
  Error sinkError_;
  bool tooLarge_ = false;
};

http::request<http::string_body> buildRequest(const Hop& hop, const URLParts& u) {
  http::request<http::string_body> req;
  req.version(11);
  if (const auto v = http::string_to_verb(hop.method); v != http::verb::unknown) {
    req.method(v);
  } else {
    req.method_string(hop.method);
  }
  req.target(u.target);  // as built: ".." in an id must not turn into another endpoint
  req.set(http::field::host, u.hostHeader);
  req.set(http::field::user_agent, "ovra");
  if (hop.auth) req.set(http::field::authorization, "Bearer " + apiToken());
  const bool json = hop.method == "POST" || hop.method == "PUT";
  if (json) req.set(http::field::content_type, "application/json");
  if (hop.body) {
    req.body() = *hop.body;
    req.content_length(hop.body->size());
  } else if (json) {
    req.content_length(0);  // an empty body still says so explicitly
  }
  req.set(http::field::accept_encoding, "gzip");
  return req;
}

template <class Stream>
HopResult exchange(Stream& s, const Hop& hop, const URLParts& u, Response& resp, const BodySink* sink) {
  HopResult r;
  error_code ec, writeEc;
  auto req = buildRequest(hop, u);
  http::write(s, req, writeEc);
  // A service may answer and close before it has read the whole body; that answer still counts.

  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> p;
  for (;;) {
    p.emplace();
    p->body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none is mishandled in 1.74
    p->header_limit(64 * 1024);
    if (hop.method == "HEAD") p->skip(true);
    http::read_header(s, buf, *p, ec);
    if (ec) break;
    const unsigned st = p->get().result_int();
    if (st < 100 || st > 199 || st == 101) break;  // interim answers (100 Continue) are skipped
  }
  if (ec) {
    r.kind = HopResult::Transport;
    if (writeEc) r.err = Error::New("write: " + reasonText(writeEc));
    else if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated)
      r.err = Error::New("connection closed before an answer arrived");
    else if (ec.category() == boost::system::system_category()) r.err = Error::New("read: " + reasonText(ec));
    else r.err = Error::New("malformed HTTP response: " + ec.message());
    return r;
  }

  const auto& head = p->get();
  resp.status = head.result_int();
  for (const auto& f : head) {
    resp.headers[lowerASCII(std::string_view(f.name_string().data(), f.name_string().size()))] =
        std::string(f.value().data(), f.value().size());
  }
  if (const auto it = resp.headers.find("location"); it != resp.headers.end()) r.location = it->second;

  Receiver rx(resp, sink);
  if (!rx.streams() && p->content_length() && *p->content_length() > kMaxBodyBytes) {
    r.kind = HopResult::TooLarge;
    r.err = bodyTooLarge();
    return r;
  }
  const auto enc = resp.headers.find("content-encoding");
  rx.start(hop.method != "HEAD" && enc != resp.headers.end() && lowerASCII(enc->second) == "gzip");
  std::vector<char> chunk(64 * 1024);
  while (!p->is_done()) {
    p->get().body().data = chunk.data();
    p->get().body().size = chunk.size();
    http::read(s, buf, *p, ec);
    if (ec == http::error::need_buffer) ec = {};
    const size_t n = chunk.size() - p->get().body().size;
    if (n > 0) {
      if (Error e = rx.put(std::string_view(chunk.data(), n))) {
        r.kind = rx.sinkError() ? HopResult::SinkFailed : rx.tooLarge() ? HopResult::TooLarge : HopResult::BodyBroken;
        r.err = e;
        return r;
      }
    }
    if (ec) {
      // A TLS peer that just closes the socket ends a body that runs to the end of the connection.
      if (ec == net::ssl::error::stream_truncated && p->need_eof()) {
        error_code eofEc;
        p->put_eof(eofEc);
        if (!eofEc) break;
      }
      r.kind = HopResult::BodyBroken;
      r.err = Error::New("unexpected EOF");
      return r;
    }
  }
  if (!rx.complete()) {
    r.kind = HopResult::BodyBroken;
    r.err = Error::New("unexpected EOF");
  }
  return r;
}

HopResult performHop(const Hop& hop, const URLParts& u, Response& resp, const BodySink* sink) {
  net::io_context ioc{1};
  auto conn = transport::connect(ioc, transport::Target{u.tls, u.host, u.port}, /*noDelay=*/false);
  if (!conn) return HopResult{HopResult::Transport, conn.error(), {}};
  if (conn->tls) return exchange(*conn->tls, hop, u, resp, sink);
  return exchange(*conn->plain, hop, u, resp, sink);
}

// Follows redirects the way HTTP clients conventionally do: 301, 302 and 303 turn any method but
// GET and HEAD into a GET without a body, 307 and 308 repeat the request as it was; at most 10
// redirects. The bearer token goes only where the first request went (sameOrigin): another port
// of the same host may be another user's service, and http would show it to the network.
Result<Response> perform(std::string_view method, std::string_view url,
                         const std::optional<std::string>& body, bool withToken,
                         const BodySink* sink) {
  const std::string urlStr(url);
  auto transportError = [&](const Error& detail) {
    return errorf("{} {}: {}", methodWord(method), quote(urlStr), detail);
  };
  auto first = splitURL(urlStr);
  if (!first) return fail(errorf("parse {}: {}", quote(urlStr), first.error()));
  const bool auth = withToken && !apiToken().empty();
  if (auth && !headerValueIsSafe(apiToken())) {
    return fail(transportError(Error::New("invalid header field value for \"Authorization\"")));
  }

  const URLParts origin = *first;
  Hop hop{std::string(method), urlStr, body ? &*body : nullptr, auth};
  URLParts u = std::move(*first);
  for (int redirects = 0;; ++redirects) {
    if (u.scheme != "http" && u.scheme != "https") {
      return fail(transportError(newError("unsupported protocol scheme {}", quote(u.scheme))));
    }
    Response resp;
    HopResult r = performHop(hop, u, resp, sink);
    switch (r.kind) {
      case HopResult::Transport:
        return fail(transportError(r.err));
      case HopResult::SinkFailed:
        return fail(r.err);
      case HopResult::TooLarge:
        return fail(transportError(r.err));
      case HopResult::BodyBroken:
        // Once the answer's head has arrived, a broken body is the reader's problem, as it would
        // be for any streamed body: the caller sees the answer and a body error.
        if (resp.streamed) return fail(r.err);
        resp.bodyError = r.err;
        return resp;
      case HopResult::Answered:
        break;
    }
    const long st = resp.status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    if (!redirect || r.location.empty()) return resp;
    if (redirects >= 10) return fail(transportError(Error::New("stopped after 10 redirects")));
    if (st != 307 && st != 308) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    hop.url = resolveReference(hop.url, r.location);
    auto next = splitURL(hop.url);
    if (!next) return fail(transportError(errorf("parse redirect {}: {}", quote(hop.url), next.error())));
    u = std::move(*next);
    if (!sameOrigin(origin, u)) hop.auth = false;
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
