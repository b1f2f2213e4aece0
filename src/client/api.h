// The REST side of the service client and the WebSocket endpoint rules.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovra::client {

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;       // empty when the body went to a sink
  bool streamed = false;  // some of the body went to a sink
  Error bodyError;        // the body broke off after the answer's head had arrived
};

// Receives the body as it arrives when the answer has `status`; any other answer is kept in
// Response::body. A write error aborts the transfer and is returned by apiDo as it is.
struct BodySink {
  long status = 200;
  std::function<Error(std::string_view)> write;
};

// Sends one request to `url` with the bearer header (when a token is set) and, for POST and PUT,
// Content-Type: application/json, through the proxy the proxy variables name (proxy_env.h).
// Every status is a response; transport failures are errors. Redirects are followed (at most 10;
// 301/302/303 turn into a GET without a body, 307/308 repeat the request; the bearer token goes
// only to the first request's scheme, host and port). A gzip body is decoded. A body kept in
// memory (any but the sink's) larger than 64 MiB ends the request with an error.
Result<Response> apiDo(std::string_view method, std::string_view url,
                       std::optional<std::string> body = std::nullopt,
                       const BodySink* sink = nullptr);

// Like apiDo but never sends the Authorization header (the login requests).
Result<Response> plainDo(std::string_view method, std::string_view url,
                         std::optional<std::string> body = std::nullopt);

// A non-success answer as an error: the service's {"error": "..."} text, else "HTTP <code>".
Error handleError(const Response& resp);

// Percent-encodes one path segment (an ovra id, a session name) and one query value.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);

// WebSocket dial options: extra handshake headers.
struct DialOptions {
  std::optional<std::map<std::string, std::string>> header;
};
// Adds the bearer header when a token is set; with no token the options pass unchanged.
std::optional<DialOptions> wsDialOptions(std::optional<DialOptions> opts);

// ws/wss URLs of the three channel kinds: http->ws, https->wss (scheme compared in lower case),
// path replaced by /api/v1/vms/<id>/{shell,proxy,sync}.
Result<std::string> buildWSURL(std::string_view apiURLStr, std::string_view vmID);
Result<std::string> buildProxyWSURL(std::string_view apiURLStr, std::string_view vmID);
Result<std::string> buildSyncWSURL(std::string_view apiURLStr, std::string_view vmID);

}  // namespace ovra::client
