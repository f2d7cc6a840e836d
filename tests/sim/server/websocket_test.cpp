// Websockets against the server with Beast's synchronous client on the ws
// and the wss port: echo and ordered sends, pings, close codes both ways,
// an abort from the endpoint, refusals, and a stop with sockets open.
#include <utility>  // Boost 1.74 needs it first under g++ 12 in C++20 mode

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "raw_client.h"
#include "server_fixture.h"
#include "support/sync.h"

namespace sim::server::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using quenta::test::Eventually;
using quenta::test::Finishes;

// One websocket client connection, plain or TLS.
class SocketClient {
 public:
  // Connects TCP and, given a CA, completes the TLS handshake; the websocket upgrade is left to
  // Handshake, which must come before Write or Read. Exactly one of plain_ and secure_ is filled,
  // and a null caPem selects the plain one. Failures here throw.
  SocketClient(std::uint16_t port, const std::string* caPem) : tlsContext_(asio::ssl::context::tls_client) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (caPem == nullptr) {
      plain_.emplace(ioc_);
      plain_->next_layer().connect(endpoint);
      return;
    }
    // The CA and the verify mode go into the context before secure_ is built, because a TLS stream
    // takes its verify mode from the context when it is created.
    tlsContext_.add_certificate_authority(asio::buffer(*caPem));
    tlsContext_.set_verify_mode(asio::ssl::verify_peer);
    secure_.emplace(ioc_, tlsContext_);
    secure_->next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    // The layers are websocket, TLS, TCP, so two next_layer calls reach the socket. Verification
    // must be set up before the handshake, which is where it runs.
    secure_->next_layer().next_layer().connect(endpoint);
    secure_->next_layer().handshake(asio::ssl::stream_base::client);
  }

  // The upgrade; the server's answer goes to response.
  beast::error_code Handshake(const std::string& target, websocket::response_type& response) {
    beast::error_code ec;
    // The error_code overload lets a refused upgrade come back as a value, with the server's
    // answer in response, where the other overload would throw.
    Visit([&](auto& ws) { ws.handshake(response, "127.0.0.1", target, ec); });
    return ec;
  }
  void Handshake(const std::string& target) {
    websocket::response_type response;
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // line.
    ASSERT_EQ(Handshake(target, response), beast::error_code()) << response;
  }

  void Write(const std::string& text) {
    Visit([&](auto& ws) {
      // Marks the message as text rather than binary; the setting belongs to the stream and has to
      // precede the write.
      ws.text(true);
      ws.write(asio::buffer(text));
    });
  }

  // The next text message, or the error that ended the connection.
  std::pair<std::string, beast::error_code> Read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    // One call returns one whole message. Control frames that arrive meanwhile are handled inside
    // the read, which is where the callback set by Ping runs and where a close frame gets its
    // answer.
    Visit([&](auto& ws) { ws.read(buffer, ec); });
    return {beast::buffers_to_string(buffer.data()), ec};
  }

  void Ping(std::function<void(websocket::frame_type)> onControl) {
    Visit([&](auto& ws) {
      // The callback stays installed on the stream and fires during a later Read, not here. What
      // onControl captures by reference must therefore live through those reads.
      ws.control_callback([onControl](websocket::frame_type kind, beast::string_view) { onControl(kind); });
      ws.ping("are you there");
    });
  }

  beast::error_code Close(websocket::close_code code) {
    beast::error_code ec;
    // Sends the close frame and blocks until the server's close frame arrives, so success means a
    // complete close handshake.
    Visit([&](auto& ws) { ws.close(code, ec); });
    return ec;
  }

  // Holds the code and text of the server's close frame, so it is meaningful once Read has
  // returned error::closed.
  websocket::close_reason Reason() {
    websocket::close_reason reason;
    Visit([&](auto& ws) { reason = ws.reason(); });
    return reason;
  }

 private:
  // The two streams have different types, so callers pass generic lambdas that are compiled for
  // both.
  template <class Fn>
  void Visit(Fn&& fn) {
    if (plain_) {
      fn(*plain_);
    } else {
      fn(*secure_);
    }
  }

  // The context objects are declared before the streams, so the streams that use them are
  // destroyed first.
  asio::io_context ioc_;
  asio::ssl::context tlsContext_;
  std::optional<websocket::stream<tcp::socket>> plain_;
  std::optional<websocket::stream<asio::ssl::stream<tcp::socket>>> secure_;
};

class WebSocketTest : public ServerTest {};

TEST_F(WebSocketTest, EchoesInOrderAndAnswersPingsOnBothPorts) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // Connections of earlier passes have closed by now, so the opened count equals the number of
    // close codes: 0 in the first pass, 1 in the second.
    const std::size_t before = sockets_.Opened();
    SocketClient client(Port(tls), Ca(tls));
    client.Handshake("/socket?token=t");
    client.Write("hello");
    EXPECT_EQ(client.Read().first, "hello");

    client.Write("burst");
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(client.Read().first, std::to_string(i));

    // The pong comes back before the echo of a message sent after the ping.
    std::vector<websocket::frame_type> control;
    client.Ping([&](websocket::frame_type kind) { control.push_back(kind); });
    client.Write("after ping");
    EXPECT_EQ(client.Read().first, "after ping");
    EXPECT_EQ(control, std::vector<websocket::frame_type>{websocket::frame_type::pong});

    EXPECT_EQ(client.Close(websocket::close_code::going_away), beast::error_code());
    // The endpoint hears of the close on the server's side, possibly after the client's Close has
    // returned, hence the wait before the code is read.
    ASSERT_TRUE(Eventually([&] { return sockets_.CloseCodes().size() == before + 1; }));
    // 1001 is the numeric value of going_away.
    EXPECT_EQ(sockets_.CloseCodes().back(), 1001);
  }
  // One entry for each upgrade and none for the messages; the query string does not affect the
  // route.
  EXPECT_EQ(hooks_.Routes(), (std::vector<std::string>{"socket", "socket"}));
}

TEST_F(WebSocketTest, EndpointClosesWithItsCode) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const std::size_t before = sockets_.CloseCodes().size();
    SocketClient client(Port(tls), Ca(tls));
    client.Handshake("/socket");
    client.Write("first");
    // Both messages are sent before anything is read, so the echo of the first has to reach the
    // client ahead of the close frame.
    client.Write("close");
    EXPECT_EQ(client.Read().first, "first");
    // Beast answers the close frame inside read and reports the end.
    auto [text, ec] = client.Read();
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.Reason().code, 4000);
    EXPECT_EQ(client.Reason().reason, "bye");
    ASSERT_TRUE(Eventually([&] { return sockets_.CloseCodes().size() == before + 1; }));
    EXPECT_EQ(sockets_.CloseCodes().back(), 4000);
  }
}

TEST_F(WebSocketTest, AbortDropsTheConnection) {
  SocketClient client(Port(true), Ca(true));
  client.Handshake("/socket");
  // The client's handshake can finish before OnOpen has run, and Session(0) would still be null
  // then.
  ASSERT_TRUE(Eventually([&] { return sockets_.Opened() == 1; }));
  sockets_.Session(0)->Abort();
  auto [text, ec] = client.Read();
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);  // no close handshake
  // Also makes sure the connection is over before the late calls below.
  ASSERT_TRUE(Eventually([&] { return sockets_.CloseCodes().size() == 1; }));
  // OnClose gets 0 when a connection ends without a close code.
  EXPECT_EQ(sockets_.CloseCodes(), std::vector<int>{0});
  // A handle outliving its connection does nothing.
  sockets_.Session(0)->Send("too late");
  sockets_.Session(0)->Close(1000, "too late");
}

TEST_F(WebSocketTest, RefusalIsAPlainAnswer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    SocketClient client(Port(tls), Ca(tls));
    websocket::response_type ignored;
    // Beast reports upgrade_declined when the answer to the upgrade is not a 101.
    EXPECT_EQ(client.Handshake("/socket-refused", ignored), websocket::error::upgrade_declined);

    // What the client was told: the endpoint's refusal, as plain HTTP.
    RawClient raw(Port(tls), Ca(tls));
    ASSERT_TRUE(raw.Send(UpgradeRequest("/socket-refused")));
    auto refusal = raw.ReadResponse();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 403);
    EXPECT_EQ(refusal->body, R"({"errors":[{"code":403,"title":"Forbidden"}]})");

    // Sent on the same connection, so the refusal above must have left it open.
    ASSERT_TRUE(raw.Send(UpgradeRequest("/no-socket-here")));
    auto unknown = raw.ReadResponse();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
  }
  EXPECT_EQ(sockets_.Opened(), 0u);
  // Two refused upgrades on each of two ports make four. The request for /no-socket-here matches
  // no route and leaves no entry.
  EXPECT_EQ(hooks_.Routes(), (std::vector<std::string>(4, "socket.refused")));
}

TEST_F(WebSocketTest, StopClosesOpenSockets) {
  SocketClient plain(Port(false), Ca(false));
  plain.Handshake("/socket");
  SocketClient secure(Port(true), Ca(true));
  secure.Handshake("/socket");
  plain.Write("ready");
  EXPECT_EQ(plain.Read().first, "ready");
  // The echo proves that the plain socket is open; the secure one has sent nothing, so its OnOpen
  // has to be awaited.
  ASSERT_TRUE(Eventually([&] { return sockets_.Opened() == 2; }));

  // Neither client is reading or closing, so Stop has to end both sockets by itself. TearDown
  // calls Stop again on the same server.
  ASSERT_TRUE(Finishes([&] { server_->Stop(); }));
  EXPECT_TRUE(plain.Read().second);
  EXPECT_TRUE(secure.Read().second);
  // Read without waiting: both OnClose calls must have finished by the time Stop returns.
  EXPECT_EQ(sockets_.CloseCodes(), (std::vector<int>{0, 0}));
  // Handles kept by endpoints outlive the server harmlessly.
  sockets_.Session(0)->Send("after stop");
  sockets_.Session(1)->Abort();
}

}  // namespace
}  // namespace sim::server::testing
