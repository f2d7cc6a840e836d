// The test HTTP server (one accepting thread, one thread per connection,
// blocking I/O through OpenSSL for TLS, a stop that shuts every socket down)
// and the process's throwaway certificates.
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quenta::test {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// ---- Certificates -------------------------------------------------------

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quenta tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, &ctx, NID_authority_key_identifier, "keyid");
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(cert, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  X509_sign(cert, issuer != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

TestPki makePki() {
  EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = makeCertificate(caKey, "quenta test CA", nullptr, nullptr);
  X509* cert = makeCertificate(key, "127.0.0.1", ca, caKey);
  TestPki pki{pemOf(ca), pemOf(cert), pemOf(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return pki;
}

// ---- Connections --------------------------------------------------------

// One accepted connection: buffered reads, whole writes, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Appends what arrives to buf; false at the end or on failure.
  bool ReadMore() {
    char chunk[16384];
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The next line without CRLF; false when the connection ended first.
  bool ReadLine(std::string& line) {
    for (;;) {
      if (auto lf = buf.find("\r\n"); lf != std::string::npos) {
        line = buf.substr(0, lf);
        buf.erase(0, lf + 2);
        return true;
      }
      if (buf.size() > 65536 || !ReadMore()) return false;
    }
  }

  bool ReadExactly(std::size_t n, std::string& into) {
    while (buf.size() < n) {
      if (!ReadMore()) return false;
    }
    into.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Blocks until the client closes its end or the server shuts the socket
  // down at stop.
  void WaitUntilGone() const {
    for (;;) {
      pollfd p{fd_, POLLRDHUP, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) return;
    }
  }

  std::string buf;  // bytes read and not yet consumed

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request; false when the connection ended or sent garbage.
bool readRequest(Conn& c, ServerRequest& req) {
  std::string line;
  do {
    if (!c.ReadLine(line)) return false;
  } while (line.empty());  // tolerate stray CRLF between requests
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = line.substr(sp2 + 1);
  req.path = req.target.substr(0, req.target.find('?'));
  for (;;) {
    if (!c.ReadLine(line)) return false;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  if (sameName(req.Header("Expect"), "100-continue")) {
    if (!c.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  if (sameName(req.Header("Transfer-Encoding"), "chunked")) {
    req.chunked = true;
    for (;;) {
      if (!c.ReadLine(line)) return false;
      std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) break;
      if (!c.ReadExactly(size, req.body) || !c.ReadLine(line)) return false;
    }
    do {  // trailers up to the empty line
      if (!c.ReadLine(line)) return false;
    } while (!line.empty());
  } else if (std::string length = req.Header("Content-Length"); !length.empty()) {
    if (!c.ReadExactly(std::strtoull(length.c_str(), nullptr, 10), req.body)) return false;
  }
  return true;
}

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

const TestPki& TestCertificates() {
  static const TestPki pki = makePki();
  return pki;
}

// ---- The server ---------------------------------------------------------

class TestServer::Impl {
 public:
  explicit Impl(const TestServerOptions& options);
  ~Impl();

  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;  // the next reply of the sequence
    Handler handler;
  };

  class Writer;

  void acceptLoop();
  void serve(int fd, int id);
  void delay(std::chrono::milliseconds d);

  bool tls_;
  int listenFd_ = -1;
  int port_ = 0;
  SSL_CTX* sslCtx_ = nullptr;
  std::thread acceptor_;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  std::condition_variable stopCv_;          // signalled at stop; guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::map<std::string, Route> routes_;     // "METHOD path" → route; guarded by mu_
  std::vector<ServerRequest> received_;     // guarded by mu_
  std::set<int> open_;                      // connection sockets; guarded by mu_
  std::vector<std::thread> workers_;        // one per connection; guarded by mu_
};

class TestServer::Impl::Writer final : public ReplyWriter {
 public:
  Writer(Impl& server, Conn& conn, const ServerRequest& req) : server_(server), conn_(conn), req_(req) {}

  void Send(const Reply& reply) override {
    if (reply.delay.count() > 0) server_.delay(reply.delay);
    if (reply.stall) {
      conn_.WaitUntilGone();
      close_ = true;
      return;
    }
    if (reply.drop) {
      close_ = true;
      return;
    }
    bool hasLength = false, chunked = false;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
      hasLength = hasLength || sameName(name, "Content-Length");
      chunked = chunked || sameName(name, "Transfer-Encoding");
      head += name + ": " + value + "\r\n";
    }
    if (!hasLength && !chunked && reply.status >= 200 && reply.status != 204 && reply.status != 304) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (reply.close) {
      head += "Connection: close\r\n";
      close_ = true;
    }
    head += "\r\n";
    if (req_.method != "HEAD") head += reply.body;
    if (!conn_.Write(head)) close_ = true;
  }

  bool WriteRaw(std::string_view bytes) override {
    if (conn_.Write(bytes)) return true;
    close_ = true;
    return false;
  }

  void Close() override { close_ = true; }

  bool closing() const { return close_; }

 private:
  Impl& server_;
  Conn& conn_;
  const ServerRequest& req_;
  bool close_ = false;
};

TestServer::Impl::Impl(const TestServerOptions& options) : tls_(options.tls) {
  ::signal(SIGPIPE, SIG_IGN);  // TLS writes to a closed peer must fail, not kill the test
  if (tls_) {
    const TestPki& pki = TestCertificates();
    sslCtx_ = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(sslCtx_, cert);
    SSL_CTX_use_PrivateKey(sslCtx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (options.maxTlsVersion != 0) {
      SSL_CTX_set_security_level(sslCtx_, 0);
      SSL_CTX_set_cipher_list(sslCtx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(sslCtx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(sslCtx_, options.maxTlsVersion);
    }
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "test server: cannot listen on 127.0.0.1: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::Impl::~Impl() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (sslCtx_ != nullptr) SSL_CTX_free(sslCtx_);
}

void TestServer::Impl::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int id = ++connections_;
    open_.insert(fd);
    workers_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void TestServer::Impl::delay(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void TestServer::Impl::serve(int fd, int id) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (sslCtx_ != nullptr) {
    ssl = SSL_new(sslCtx_);
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
    if (!ok) ERR_clear_error();
  }
  Conn conn(fd, ssl);
  while (ok) {
    ServerRequest req;
    if (!readRequest(conn, req)) break;
    req.connection = id;
    Reply reply;
    Handler handler;
    {
      std::lock_guard lock(mu_);
      ++requests_;
      received_.push_back(req);
      auto it = routes_.find(req.method + " " + req.path);
      if (it == routes_.end()) {
        reply = Reply{.status = 404, .body = "no route for " + req.method + " " + req.path};
      } else if (it->second.handler) {
        handler = it->second.handler;
      } else {
        Route& r = it->second;
        reply = r.replies[std::min(r.next, r.replies.size() - 1)];
        ++r.next;
      }
    }
    Writer writer(*this, conn, req);
    if (handler) {
      handler(req, writer);
    } else {
      writer.Send(reply);
    }
    const bool clientCloses =
        sameName(req.Header("Connection"), "close") || (req.proto == "HTTP/1.0" && !sameName(req.Header("Connection"), "keep-alive"));
    if (writer.closing() || clientCloses) break;
  }
  {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  if (ssl != nullptr) SSL_free(ssl);
  ::close(fd);
}

TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

TestServer::~TestServer() = default;

void TestServer::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, std::vector<Reply>{std::move(reply)});
}

void TestServer::On(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) replies.emplace_back();
  std::lock_guard lock(impl_->mu_);
  impl_->routes_[method + " " + path] = Impl::Route{std::move(replies), 0, nullptr};
}

void TestServer::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu_);
  impl_->routes_[method + " " + path] = Impl::Route{{}, 0, std::move(handler)};
}

int TestServer::Port() const { return impl_->port_; }

std::string TestServer::URL(std::string_view target) const {
  return std::string(impl_->tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port_) +
         std::string(target);
}

int TestServer::Requests() const { return impl_->requests_.load(); }

int TestServer::Connections() const { return impl_->connections_.load(); }

std::vector<ServerRequest> TestServer::Received() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->received_;
}

// ---- The CA file for the client's test hook ------------------------------

ScopedTestCA::ScopedTestCA() {
  std::string templ = (std::filesystem::temp_directory_path() / "quenta-ca-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder for the test CA";
    return;
  }
  dir_ = templ;
  path_ = dir_ + "/ca.pem";
  std::ofstream(path_) << TestCertificates().caPem;
  if (const char* prev = std::getenv("QUENTA_TEST_CA_FILE")) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  ::setenv("QUENTA_TEST_CA_FILE", path_.c_str(), 1);
}

ScopedTestCA::~ScopedTestCA() {
  if (hadPrevious_) {
    ::setenv("QUENTA_TEST_CA_FILE", previous_.c_str(), 1);
  } else {
    ::unsetenv("QUENTA_TEST_CA_FILE");
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace quenta::test
