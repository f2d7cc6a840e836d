// The raw test client: a non-blocking socket driven with poll, OpenSSL on
// top for TLS (non-blocking too, so that session tickets arriving after the
// handshake never block a read that waits for answer bytes).
#include "raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "support/sync.h"

namespace sim::server::testing {

namespace {

using Ms = std::chrono::milliseconds;
// Runs an HTTP/1.1 exchange over one socket, with or without TLS. ReadMore is the single place
// that takes bytes off the socket; it appends them to buffer_, and the readers above it cut off a
// head or a body and leave the surplus for the next call. Send and the TLS handshake retry through
// WaitFor whenever the socket is not ready. Waits are bounded by kSafety unless the caller gives a
// quiet period, and a constructor that fails shows only in Connected().
const Ms kSafety = std::chrono::duration_cast<Ms>(quenta::test::kSafety);

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the casts for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The caller owns the returned context. If the PEM text does not parse, no CA is added and
// verification fails in the handshake.
SSL_CTX* clientContext(const std::string& caPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    // The store holds its own reference, so this one is released.
    X509_free(ca);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
  return ctx;
}

}  // namespace

std::string UpgradeRequest(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// The first match wins, and a missing header looks the same as an empty one.
std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

RawClient::RawClient(std::uint16_t port, const std::string* caPem) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The connect is made while the socket still blocks, so there is no pending state to wait for.
  // On failure connected_ stays false and the destructor closes the descriptor.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (caPem == nullptr) {
    connected_ = true;
    return;
  }
  ctx_ = clientContext(*caPem);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ && WaitFor(POLLIN, kSafety)) continue;
    if (err == SSL_ERROR_WANT_WRITE && WaitFor(POLLOUT, kSafety)) continue;
    return;
  }
  connected_ = true;
}

RawClient::~RawClient() {
  // SSL_set_fd does not pass on ownership of the descriptor, so it is closed separately below. No
  // close_notify is sent.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Errors and hang-ups also count as ready, so the next read or write is what reports them.
bool RawClient::WaitFor(short events, std::chrono::milliseconds wait) {
  pollfd p{fd_, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_ != nullptr) {
      // After a "want" result the loop retries with the same pointer and length, as OpenSSL
      // requires by default.
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE && WaitFor(POLLOUT, kSafety)) continue;
      if (err == SSL_ERROR_WANT_READ && WaitFor(POLLIN, kSafety)) continue;
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(POLLOUT, kSafety)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Returns after the first bytes that arrive. Any failure other than "would block", a reset
// included, counts as Closed.
RawClient::More RawClient::ReadMore(std::chrono::milliseconds wait) {
  char chunk[65536];
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  for (;;) {
    ssize_t n = 0;
    bool wouldBlock = false;
    if (ssl_ != nullptr) {
      int rc = SSL_read(ssl_, chunk, sizeof chunk);
      n = rc;
      if (rc <= 0) {
        int err = SSL_get_error(ssl_, rc);
        // A record without answer bytes, such as a session ticket, ends up here and the wait goes
        // on.
        wouldBlock = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        // A peer that closes without close_notify still ends the stream.
        ERR_clear_error();
      }
    } else {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
      wouldBlock = n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return More::Data;
    }
    if (!wouldBlock) return More::Closed;
    auto left = std::chrono::duration_cast<Ms>(giveUp - std::chrono::steady_clock::now());
    // Only the time left is waited for, so such records cannot extend the limit. A negative
    // timeout would make poll wait forever.
    if (left.count() <= 0 || !WaitFor(POLLIN, left)) return More::Quiet;
  }
}

std::optional<RawResponse> RawClient::ReadHead() {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (ReadMore(kSafety) != More::Data) return std::nullopt;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  RawResponse response;
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  response.version = statusLine.substr(0, statusLine.find(' '));
  // In "HTTP/1.1 200 OK" the version has 8 characters, so the code is at index 9 and the line
  // needs at least 12.
  if (statusLine.size() >= response.version.size() + 4) {
    response.status = std::stoi(statusLine.substr(response.version.size() + 1, 3));
  }
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For an empty or blank value the search returns npos, and erase then clears the whole value.
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  return response;
}

std::optional<RawResponse> RawClient::ReadResponse(bool bodyless) {
  auto response = ReadHead();
  if (!response || bodyless) return response;
  std::string length = response->Header("Content-Length");
  // No Content-Length is taken as no body.
  std::size_t n = length.empty() ? 0 : std::stoul(length);
  if (!ReadAtLeast(n)) return std::nullopt;
  response->body = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return response;
}

bool RawClient::ReadAtLeast(std::size_t n) {
  while (buffer_.size() < n) {
    if (ReadMore(kSafety) != More::Data) return false;
  }
  return true;
}

// The quiet period starts anew after each piece of data. What was read stays buffered for Take.
ReadEnd RawClient::ReadUntilClosedOrQuiet(std::chrono::milliseconds quiet) {
  for (;;) {
    switch (ReadMore(quiet)) {
      case More::Data: continue;
      case More::Closed: return ReadEnd::Closed;
      case More::Quiet: return ReadEnd::Quiet;
    }
  }
}

void RawClient::Reset() {
  // With a linger time of zero, close drops unsent data and sends a reset instead of a normal end.
  linger immediate{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor a second time.
  fd_ = -1;
}

std::string RawClient::Take() {
  std::string out;
  out.swap(buffer_);
  return out;
}

}  // namespace sim::server::testing
