// The HTTP/1.1 exchange of one connection with Beast's blocking API: read a
// head, answer "Expect: 100-continue", read the body, dispatch, write the
// answer; keep-alive until either side ends it; hand upgrades to the
// websocket loop. The plain port sends files with sendfile(2), the TLS port
// through the SSL stream.
#include "server/detail/connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "server/detail/beast.h"  // first of the Boost headers
#include "server/detail/dispatch.h"
#include "server/detail/response_writer.h"
#include "server/detail/websocket_adopt.h"

#include <boost/beast/websocket/rfc6455.hpp>

namespace sim::server::detail {

class TlsContext {
 public:
  asio::ssl::context context{asio::ssl::context::tls_server};
};

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1ull << 30;
// Largest sendfile(2) call; the kernel caps one call just below 2 GiB.
constexpr std::uint64_t kSendfileChunk = 1ull << 30;
// File bytes read per TLS write: many records per write, yet few enough
// that they are still in the cache when they are encrypted.
constexpr std::size_t kTlsChunk = 256 * 1024;
// Below this, a head and its body go out as one TLS write.
constexpr std::size_t kTlsCoalesce = 64 * 1024;

// Offers only HTTP/1.1 when a client asks for a protocol (clients offer h2
// first and fall back).
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
                   void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned i = 0; i < inLen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inLen) break;
    if (len == sizeof kHttp11 && std::equal(kHttp11, kHttp11 + len, in + i + 1)) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// ---- Wires ---------------------------------------------------------------

bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, -1);
  return n > 0 || (n < 0 && errno == EINTR);
}

class PlainWire final : public Wire {
 public:
  explicit PlainWire(tcp::socket& socket) : socket_(socket), fd_(socket.native_handle()) {}

  bool Write(std::string_view first, std::string_view second) override {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                              asio::buffer(second.data(), second.size())};
    beast::error_code ec;
    asio::write(socket_, buffers, ec);
    return !ec;
  }

  bool SendFile(int fileFd, std::uint64_t offset, std::uint64_t length) override {
    auto pos = static_cast<off_t>(offset);
    while (length > 0) {
      ssize_t n = ::sendfile(fd_, fileFd, &pos, static_cast<std::size_t>(std::min(length, kSendfileChunk)));
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitWritable(fd_)) return false;
      } else {
        return false;  // a failure, or the file ended before the range
      }
    }
    return true;
  }

  int Fd() const override { return fd_; }

 private:
  tcp::socket& socket_;
  int fd_;
};

class TlsWire final : public Wire {
 public:
  explicit TlsWire(TlsStream& stream) : stream_(stream), fd_(stream.next_layer().native_handle()) {}

  bool Write(std::string_view first, std::string_view second) override {
    beast::error_code ec;
    if (first.size() + second.size() <= kTlsCoalesce) {
      // One write, so a small answer travels in one record.
      std::string joined;
      joined.reserve(first.size() + second.size());
      joined.append(first).append(second);
      asio::write(stream_, asio::buffer(joined), ec);
      return !ec;
    }
    asio::write(stream_, asio::buffer(first.data(), first.size()), ec);
    if (!ec && !second.empty()) asio::write(stream_, asio::buffer(second.data(), second.size()), ec);
    return !ec;
  }

  bool SendFile(int fileFd, std::uint64_t offset, std::uint64_t length) override {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kTlsChunk);
    while (length > 0) {
      ssize_t n = ::pread(fileFd, chunk_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(length, kTlsChunk)),
                          static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      beast::error_code ec;
      asio::write(stream_, asio::buffer(chunk_.get(), static_cast<std::size_t>(n)), ec);
      if (ec) return false;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

  int Fd() const override { return fd_; }

 private:
  TlsStream& stream_;
  int fd_;
  std::unique_ptr<char[]> chunk_;  // made at the first file body
};

// ---- Heads ---------------------------------------------------------------

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

bool carriesBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string serializeHead(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> serializer{res};
  serializer.split(true);
  std::string out;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code& ec2, const auto& buffers) {
      ec2 = {};
      for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// The head of an answer. Handlers' fields that would break the framing
// (invalid names, line breaks in values) are left out; the length is the
// server's, except that a HEAD answer may state its own.
std::string headFor(const Response& response, unsigned version, bool keepAlive, bool headOnly,
                    std::uint64_t bodyLength) {
  http::response<http::empty_body> res;
  res.version(version);
  res.result(response.status >= 100 && response.status <= 999 ? static_cast<unsigned>(response.status) : 500u);
  for (const auto& [name, value] : response.headers) {
    if (validName(name) && validValue(value)) res.insert(name, value);
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
  res.erase(http::field::transfer_encoding);
  if (!carriesBody(res.result_int())) {
    res.erase(http::field::content_length);
  } else if (!headOnly || res.find(http::field::content_length) == res.end()) {
    res.content_length(bodyLength);
  }
  res.keep_alive(keepAlive);
  return serializeHead(res);
}

// ---- Requests ------------------------------------------------------------

// The request's record from its head; nullopt when its target is unusable.
std::optional<Request> recordOf(const HttpRequest& head, bool tls) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  if (request.target.empty() || request.target.front() != '/') return std::nullopt;
  const auto question = request.target.find('?');
  request.path = PercentDecode(std::string_view(request.target).substr(0, question));
  // A decoded NUL would cut file names and keys short further on.
  if (request.path.find('\0') != std::string::npos) return std::nullopt;
  if (question != std::string::npos) request.rawQuery = request.target.substr(question + 1);
  request.query = ParseQuery(request.rawQuery);
  for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
  request.tls = tls;
  return request;
}

struct Handoff {
  HttpRequest request;
  std::shared_ptr<WebSocketEndpoint> endpoint;
};

enum class Ending {
  Abrupt,    // close at once: the peer left, or a fault cut the answer
  Finished,  // the last answer went out: close gently
  Upgraded,  // the connection moves to the websocket loop
};

template <class Stream>
class HttpConnection {
 public:
  HttpConnection(Stream& stream, Wire& wire, const ConnectionEnv& env, bool tls)
      : stream_(stream), wire_(wire), env_(env), tls_(tls) {}

  Ending Run() {
    for (;;) {
      if (auto ending = Exchange()) return *ending;
    }
  }

  std::optional<Handoff> handoff;  // set when Run returns Upgraded

 private:
  // One request and its answer; an ending when the connection is done.
  std::optional<Ending> Exchange() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read_header(stream_, buffer_, parser, ec);
    if (ec) return Failed(ec);

    auto request = recordOf(parser.get(), tls_);
    if (!request) return Refuse(400);
    const Route route = Resolve(env_.router, *request, beast::websocket::is_upgrade(parser.get()));
    if (auto ending = ReadBody(parser, route)) return ending;

    HttpRequest message = parser.release();
    request->body = std::move(message.body());
    Outcome outcome;
    if (route.error) {
      outcome.response = *route.error;
    } else {
      outcome = detail::Run(route, *request, env_.hooks, env_.connections);
    }
    if (outcome.kind == Outcome::Kind::Drop) return Ending::Abrupt;
    if (outcome.kind == Outcome::Kind::Upgrade) {
      handoff = Handoff{std::move(message), std::move(outcome.endpoint)};
      return Ending::Upgraded;
    }
    const bool keepAlive = message.keep_alive() && !outcome.response.close && !env_.connections.Stopping();
    const bool headOnly = route.headOnly || request->method == "HEAD";
    if (!Answer(outcome.response, message.version(), keepAlive, headOnly)) return Ending::Abrupt;
    if (!keepAlive) return Ending::Finished;
    return std::nullopt;
  }

  // Reads the body after the head, answering "Expect: 100-continue" first;
  // an ending when the connection is done instead.
  std::optional<Ending> ReadBody(http::request_parser<http::string_body>& parser, const Route& route) {
    if (parser.is_done()) return std::nullopt;
    beast::error_code ec;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // Refusing before the body saves the client sending it.
      if (route.error) return Close(Answer(*route.error, parser.get().version(), false, false));
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      http::write(stream_, proceed, ec);
      if (ec) return Ending::Abrupt;
    }
    http::read(stream_, buffer_, parser, ec);
    if (ec) return Failed(ec);
    return std::nullopt;
  }

  // True when the whole answer went out.
  bool Answer(const Response& response, unsigned version, bool keepAlive, bool headOnly) {
    std::string error;
    auto body = BodySource::Open(response, &error);
    if (!body) {
      std::fprintf(stderr, "korvid-sim: %s\n", error.c_str());
      return Answer(ErrorResponse(500), version, keepAlive, headOnly);
    }
    const std::string head = headFor(response, version, keepAlive, headOnly, body->Length());
    const bool bodyless = headOnly || !carriesBody(static_cast<unsigned>(response.status));
    return SendBody(wire_, head, *body, bodyless, response.fault);
  }

  static Ending Close(bool answered) { return answered ? Ending::Finished : Ending::Abrupt; }

  Ending Refuse(int status) { return Close(Answer(ErrorResponse(status), 11, false, false)); }

  // A failed read: malformed requests get an answer, a vanished peer none.
  Ending Failed(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return Ending::Abrupt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Ending::Abrupt;
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::header_limit) return Refuse(431);
    return Refuse(400);
  }

  Stream& stream_;
  Wire& wire_;
  const ConnectionEnv& env_;
  bool tls_;
  beast::flat_buffer buffer_;  // bytes read past the current request (pipelining)
};

// Forgets the connection in the registry when it goes out of scope; it is
// declared after the sockets, so this happens before they close.
struct Registration {
  ConnectionSet& connections;
  ConnectionSet::Id id;
  ~Registration() { connections.Remove(id); }
};

template <class Stream>
void serve(Stream& stream, Wire& wire, const ConnectionEnv& env, ConnectionSet::Id id, bool tls) {
  HttpConnection<Stream> connection(stream, wire, env, tls);
  switch (connection.Run()) {
    case Ending::Abrupt:
      return;
    case Ending::Finished:
      FinishOutput(wire.Fd());
      return;
    case Ending::Upgraded:
      env.connections.Remove(id);
      Adopt(env.websockets, std::move(stream), std::move(connection.handoff->request),
            std::move(connection.handoff->endpoint));
      return;
  }
}

}  // namespace

std::shared_ptr<TlsContext> MakeTlsContext(const Certificates& certificates, std::string* error) {
  if (certificates.certPem.empty() || certificates.keyPem.empty()) {
    *error = "no TLS certificate or key";
    return nullptr;
  }
  auto tls = std::make_shared<TlsContext>();
  auto& ctx = tls->context;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // AES-128-GCM first: as safe for this purpose, and cheaper than AES-256
  // for both ends of a bulk transfer.
  SSL_CTX_set_ciphersuites(ctx.native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), selectProtocol, nullptr);
  beast::error_code ec;
  ctx.use_certificate_chain(asio::buffer(certificates.certPem), ec);
  if (!ec) ctx.use_private_key(asio::buffer(certificates.keyPem), asio::ssl::context::pem, ec);
  if (ec) {
    *error = "TLS certificate or key unusable: " + ec.message();
    return nullptr;
  }
  return tls;
}

void ServeConnection(int fd, ConnectionSet::Id id, const ConnectionEnv& env) {
  tcp::socket socket(env.websockets.Context());
  std::optional<TlsStream> tlsStream;
  Registration registration{env.connections, id};
  try {
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      env.connections.Remove(id);
      ::close(fd);
      return;
    }
    if (env.tls == nullptr) {
      PlainWire wire(socket);
      serve(socket, wire, env, id, false);
      return;
    }
    tlsStream.emplace(std::move(socket), env.tls->context);
    tlsStream->handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    TlsWire wire(*tlsStream);
    serve(*tlsStream, wire, env, id, true);
  } catch (const std::exception& e) {
    // Out of memory for a body, mostly: the connection ends, the server goes on.
    std::fprintf(stderr, "korvid-sim: connection failed: %s\n", e.what());
  }
}

}  // namespace sim::server::detail
