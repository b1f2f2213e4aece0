// The short names every file that speaks HTTP or WebSocket through Boost.Beast uses. Only those
// few files include this (Beast is heavy to compile).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ovra::beast_names {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace ovra::beast_names
