// The websocket connection: libcurl opens the connection in connect-only
// mode and Beast's websocket stream runs over an adapter that moves bytes
// with curl_easy_recv and curl_easy_send, on an event-loop thread of the
// connection's own (the only thread that touches the curl handle once the
// connection is open).
#include <utility>  // before Asio: its headers need it under g++ 12 in C++20 mode

#include "realtime/websocket.h"

#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/format.h"
#include "core/timing.h"
#include "net/curl_connection.h"
#include "net/environment.h"
#include "net/url.h"

namespace quenta::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using beast::error_code;

namespace {

// A message larger than this ends the connection (the protocol's messages
// are small; this only bounds what a broken peer can make us hold).
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// The first non-empty buffer of a sequence (an empty one when there is none):
// each operation moves the bytes of one buffer, as a partial read or write
// may.
template <class Buffer, class Buffers>
Buffer firstOf(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

// The stream under the websocket: the bytes of libcurl's connection. libcurl
// never blocks on a connect-only connection; when it has nothing to give (or
// no room to take), the operation waits for the socket on the event loop and
// tries again. Bytes libcurl already holds (decrypted TLS records) are read
// before any wait, so none is left waiting behind a quiet socket.
class curlStream {
 public:
  using executor_type = asio::io_context::executor_type;

  curlStream(asio::io_context& io, CURL* easy, curl_socket_t fd) : io_(io), easy_(easy), socket_(io, fd) {}
  ~curlStream() { socket_.release(); }  // libcurl owns the descriptor
  curlStream(const curlStream&) = delete;
  curlStream& operator=(const curlStream&) = delete;

  executor_type get_executor() noexcept { return io_.get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, asio::mutable_buffer b) { this->move(std::move(h), b); }, handler,
        firstOf<asio::mutable_buffer>(buffers));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, asio::const_buffer b) { this->move(std::move(h), b); }, handler,
        firstOf<asio::const_buffer>(buffers));
  }

  // Ends every wait and refuses further operations. The connection itself
  // closes with the curl handle.
  void shutdown() {
    closed_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  template <class Handler>
  void complete(Handler h, error_code ec, std::size_t n) {
    asio::post(io_, beast::bind_front_handler(std::move(h), ec, n));
  }

  // Moves the bytes of b (a read into a mutable buffer, a write from a
  // const one) as soon as libcurl can.
  template <class Handler, class Buffer>
  void move(Handler h, Buffer b) {
    constexpr bool reading = std::is_same_v<Buffer, asio::mutable_buffer>;
    if (closed_) return complete(std::move(h), asio::error::operation_aborted, 0);
    if (b.size() == 0) return complete(std::move(h), {}, 0);
    std::size_t n = 0;
    CURLcode rc;
    if constexpr (reading) {
      rc = curl_easy_recv(easy_, b.data(), b.size(), &n);
    } else {
      rc = curl_easy_send(easy_, b.data(), b.size(), &n);
    }
    if (rc == CURLE_AGAIN) {
      constexpr auto ready = reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
      socket_.async_wait(ready, [this, h = std::move(h), b](error_code ec) mutable {
        if (ec) return complete(std::move(h), ec, 0);
        move(std::move(h), b);
      });
      return;
    }
    if (rc != CURLE_OK) return complete(std::move(h), asio::error::connection_reset, 0);
    // A read of nothing is the peer's end of the connection.
    complete(std::move(h), reading && n == 0 ? error_code(asio::error::eof) : error_code(), n);
  }

  asio::io_context& io_;
  CURL* const easy_;
  asio::posix::stream_descriptor socket_;  // for readiness waits only
  bool closed_ = false;
};

// How the websocket tears the stream down (found by argument lookup).
template <class Handler>
void async_teardown(beast::role_type, curlStream& stream, Handler&& handler) {
  stream.shutdown();
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code()));
}

void beast_close_socket(curlStream& stream) { stream.shutdown(); }

core::Err socketError(const error_code& ec) { return core::NewErr("websocket: " + ec.message()); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

class beastSocket final : public WebSocket {
 public:
  beastSocket(EasyHandle easy, curl_socket_t fd)
      : easy_(std::move(easy)), ws_(io_, easy_.get(), fd), work_(asio::make_work_guard(io_)) {
    ws_.read_message_max(kMaxMessage);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~beastSocket() override { Close(); }

  core::Err Handshake(const core::Context& ctx, const std::string& host, const std::string& target,
                      const DialOptions& options);
  core::Err WriteText(std::string_view text) override;
  core::Result<std::string> Read() override;
  void Close() override;

 private:
  // Posts op to the event loop unless the connection is closed. The
  // operation calls finished() from its completion handler.
  bool start(std::function<void()> op) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++pending_;
    asio::post(io_, std::move(op));
    return true;
  }
  void finished() {
    {
      std::lock_guard lock(mu_);
      --pending_;
    }
    idle_.notify_all();
  }
  static core::Err closedError() { return core::NewErr("websocket: use of closed connection"); }
  // A failure, as a CloseError once the peer's close frame has arrived
  // (reads and writes alike: a write after the peer's close fails too, and
  // whichever fails first must tell the same).
  core::Err failure(const error_code& ec) {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& why = ws_.reason();
      return std::make_shared<CloseError>(static_cast<int>(why.code), std::string(why.reason.data(), why.reason.size()));
    }
    return socketError(ec);
  }

  EasyHandle easy_;
  asio::io_context io_;
  websocket::stream<curlStream> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  beast::flat_buffer readBuffer_;  // event loop only
  bool writing_ = false;           // event loop only: a write is under way
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;  // guarded by mu_
  int pending_ = 0;      // guarded by mu_: operations started and not yet completed
  std::once_flag closeOnce_;
};

core::Err beastSocket::Handshake(const core::Context& ctx, const std::string& host, const std::string& target,
                                 const DialOptions& options) {
  // Promises are shared with their handlers, which may still be finishing
  // the hand-over when the waiting caller moves on.
  auto done = std::make_shared<std::promise<error_code>>();
  websocket::response_type answer;
  start([&, done] {
    ws_.set_option(websocket::stream_base::timeout{options.handshakeTimeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.async_handshake(answer, host, target, [this, done](error_code ec) {
      finished();
      done->set_value(ec);
    });
  });
  core::StopFunc stopWatch =
      core::AfterCancelInline(ctx, [this] { asio::post(io_, [this] { ws_.next_layer().shutdown(); }); });
  const error_code ec = done->get_future().get();
  stopWatch();
  if (!ec) return nullptr;
  if (ctx && ctx->Done()) return ctx->Error();
  if (ec == websocket::error::upgrade_declined) {
    return core::Errorf("websocket: bad handshake (%d %s)", answer.result_int(), std::string(answer.reason()));
  }
  return socketError(ec);
}

core::Err beastSocket::WriteText(std::string_view text) {
  auto done = std::make_shared<std::promise<core::Err>>();
  const bool started = start([this, text, done] {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(text.data(), text.size()), [this, done](error_code ec, std::size_t) {
      writing_ = false;
      finished();
      done->set_value(ec ? failure(ec) : nullptr);
    });
  });
  if (!started) return closedError();
  return done->get_future().get();
}

core::Result<std::string> beastSocket::Read() {
  auto done = std::make_shared<std::promise<core::Result<std::string>>>();
  const bool started = start([this, done] {
    ws_.async_read(readBuffer_, [this, done](error_code ec, std::size_t) {
      core::Result<std::string> result;
      if (ec) {
        result = failure(ec);
      } else {
        result = beast::buffers_to_string(readBuffer_.data());
        readBuffer_.clear();
      }
      finished();
      done->set_value(std::move(result));
    });
  });
  if (!started) return closedError();
  return done->get_future().get();
}

void beastSocket::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    auto done = std::make_shared<std::promise<void>>();
    asio::post(io_, [this, done] {
      auto end = [this, done] {
        ws_.next_layer().shutdown();
        done->set_value();
      };
      // A close frame goes out only when no write is under way (one write
      // at a time); otherwise the connection is simply dropped.
      if (!writing_ && ws_.is_open()) {
        ws_.set_option(websocket::stream_base::timeout{core::timing().socketCloseGrace,
                                                       websocket::stream_base::none(), false});
        ws_.async_close(websocket::close_code::normal, [end](error_code) { end(); });
      } else {
        end();
      }
    });
    done->get_future().wait();
    // Every operation still under way ends now that the stream is shut.
    // Once their handlers have run, the loop stops; what is left in it (the
    // websocket's own timers) is dropped with it.
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return pending_ == 0; });
    }
    io_.stop();
    thread_.join();
  });
}

}  // namespace

std::string CloseError::Message() const {
  std::string text = core::Sprintf("websocket: close %d", Code);
  if (!Reason.empty()) text += ": " + Reason;
  return text;
}

int CloseCodeOf(const core::Err& err) {
  const CloseError* close = core::As<CloseError>(err);
  return close != nullptr ? close->Code : 0;
}

core::Result<std::shared_ptr<WebSocket>> WebSocket::Dial(const core::Context& ctx, const std::string& url,
                                                         const DialOptions& options) {
  // The address carries the access token: errors show it masked.
  auto fail = [&](const core::Err& cause) {
    return core::WrapErr(core::Sprintf("dial %q: %s", net::MaskSocketURL(url), core::ErrText(cause)), cause);
  };
  auto [address, parseErr] = net::ParseURL(url);
  if (parseErr) return fail(core::NewErr("malformed address"));
  if (address.scheme != "ws" && address.scheme != "wss") {
    return fail(core::Errorf("unsupported protocol scheme %q", address.scheme));
  }
  if (address.host.empty()) return fail(core::NewErr("no host in address"));

  // libcurl sees the server alone, never the path or query: nothing of the
  // token reaches its texts.
  net::Url server;
  server.scheme = address.scheme == "wss" ? "https" : "http";
  server.host = address.host;
  server.port = address.port;
  server.path = "/";
  std::optional<net::Url> proxy;
  if (options.findProxy) {
    auto [found, err] = options.findProxy(server);
    if (err) return fail(err);
    proxy = std::move(found);
  }

  net::InitCurl();
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail(core::NewErr("libcurl could not be initialised"));
  if (core::Err err = net::ConfigureConnection(easy.get(), proxy, net::TrustedCAFile())) return fail(err);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string serverText = server.String();
  curl_easy_setopt(easy.get(), CURLOPT_URL, serverText.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.handshakeTimeout.count()));
  // Ending ctx ends the connect at libcurl's next progress call.
  curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION,
                   +[](void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     const auto* scope = static_cast<const core::Context*>(data);
                     return *scope && (*scope)->Done() ? 1 : 0;
                   });
  const CURLcode rc = curl_easy_perform(easy.get());
  // The handle outlives this call: it must not keep the caller's scope.
  curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, nullptr);
  if (ctx && ctx->Done()) return fail(ctx->Error());
  if (rc != CURLE_OK) {
    core::Err cause = net::ConnectionFailure(easy.get(), rc, errorBuffer);
    if (proxy) cause = core::WrapErr(net::MaskPassword(core::ErrText(cause), *proxy), cause);
    return fail(cause);
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return fail(core::NewErr("libcurl gave no connection"));
  }

  auto socket = std::make_shared<beastSocket>(std::move(easy), fd);
  std::string target = address.path.empty() ? "/" : address.path;
  if (!address.rawQuery.empty()) target += "?" + address.rawQuery;
  if (core::Err err = socket->Handshake(ctx, address.HostPort(), target, options)) {
    socket->Close();
    return fail(err);
  }
  return std::shared_ptr<WebSocket>(std::move(socket));
}

}  // namespace quenta::realtime
