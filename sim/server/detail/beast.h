// The Beast and Asio types of the connection code, in one place. Only the
// server's own sources include this header: it is slow to compile.
#pragma once

#include <utility>  // Boost 1.74's Asio needs it first under g++ 12 in C++20 mode

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace sim::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using TlsStream = asio::ssl::stream<tcp::socket>;
using HttpRequest = http::request<http::string_body>;

}  // namespace sim::server::detail
