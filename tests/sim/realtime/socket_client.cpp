// The test websocket client on Beast's synchronous streams.
#include <utility>  // Boost 1.74 needs it first under g++ 12 in C++20 mode

#include "socket_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace sim::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Bounds both the socket's receive timeout and the wait for the upgrade answer in Handshake.
constexpr int kReadLimitSeconds = 30;

// A read that waits longer than this fails, so a missing message fails
// the test rather than hanging it.
void limitReads(tcp::socket& socket) {
  timeval limit{kReadLimitSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

// Exactly one of the two streams is set by the constructor and used from then on. The io_context
// and TLS context are declared before the streams because members are destroyed in reverse order
// and the streams depend on both.
struct SocketClient::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<asio::ssl::stream<tcp::socket>>> secure;
  // Its code stays 0 until Read copies the stream's reason.
  websocket::close_reason reason;
  bool connected = false;

  template <class Fn>
  void visit(Fn&& fn) {
    // The streams have different types, so callers pass a generic lambda that is compiled for
    // each.
    if (plain) {
      fn(*plain);
    } else if (secure) {
      fn(*secure);
    }
  }
};

SocketClient::SocketClient(std::uint16_t port, const std::string* caPem) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // Connection errors are collected here instead of thrown; Handshake then answers 0.
  beast::error_code ec;
  if (caPem == nullptr) {
    impl_->plain.emplace(impl_->ioc);
    impl_->plain->next_layer().connect(endpoint, ec);
    if (!ec) limitReads(impl_->plain->next_layer());
  } else {
    // The context is configured before the stream is created, because OpenSSL copies the verify
    // mode into each new session.
    impl_->tls.add_certificate_authority(asio::buffer(*caPem), ec);
    impl_->tls.set_verify_mode(asio::ssl::verify_peer, ec);
    impl_->secure.emplace(impl_->ioc, impl_->tls);
    impl_->secure->next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"), ec);
    impl_->secure->next_layer().next_layer().connect(endpoint, ec);
    if (!ec) limitReads(impl_->secure->next_layer().next_layer());
    if (!ec) impl_->secure->next_layer().handshake(asio::ssl::stream_base::client, ec);
  }
  impl_->connected = !ec;
}

// Defined here, where Impl is complete, as unique_ptr requires. No close frame is sent; the socket
// just closes.
SocketClient::~SocketClient() = default;

int SocketClient::Handshake(const std::string& target) {
  if (!impl_->connected) return 0;
  // The synchronous handshake keeps a refusal's answer to itself; the
  // asynchronous one hands it over.
  websocket::response_type response;
  beast::error_code ec;
  bool done = false;
  impl_->visit([&](auto& ws) {
    ws.async_handshake(response, "127.0.0.1", target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
  });
  // Returns as soon as the handler has run, or when the limit is reached.
  impl_->ioc.run_for(std::chrono::seconds(kReadLimitSeconds));
  // A context that ran out of work stays stopped until restarted.
  impl_->ioc.restart();
  // A refusal sets ec as well, so ec alone does not mean 0: a 403 is returned as 403. A 101 with
  // an error is an upgrade that did not complete.
  if (!done || (ec && response.result_int() == 101)) return 0;
  return static_cast<int>(response.result_int());
}

void SocketClient::SendText(const std::string& text) {
  beast::error_code ec;
  impl_->visit([&](auto& ws) {
    ws.text(true);
    // The error is dropped.
    ws.write(asio::buffer(text), ec);
  });
}

std::optional<nlohmann::json> SocketClient::Read() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->visit([&](auto& ws) { ws.read(buffer, ec); });
  if (ec) {
    // Copied on any failed read; without a close frame the code is 0.
    impl_->visit([&](auto& ws) { impl_->reason = ws.reason(); });
    return std::nullopt;
  }
  // Parsing without exceptions gives a discarded value for bad JSON, which stays distinct from the
  // nullopt of an ended connection.
  return nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
}

int SocketClient::CloseCode() const { return static_cast<int>(impl_->reason.code); }

std::string SocketClient::CloseReason() const { return std::string(impl_->reason.reason.c_str()); }

}  // namespace sim::test
