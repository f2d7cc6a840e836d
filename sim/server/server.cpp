// The listening sockets, one accepting thread per port, a thread per
// connection, and the stop that wakes and joins all of them.
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/detail/connection.h"
#include "server/detail/connections.h"
#include "server/detail/websocket_loop.h"

namespace sim::server {

namespace {

// Pause after an accept failure such as running out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

// A listening socket on 127.0.0.1; -1 with an error text on failure.
int listenOn(std::uint16_t port, std::uint16_t* bound, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

struct Server::Impl {
  struct Port {
    int fd = -1;
    std::uint16_t number = 0;
    std::thread acceptor;
  };
  // A connection's thread; done is its last act, so joining it then is quick.
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Impl(const Router& r, ServerOptions o) : router(r), options(std::move(o)) {}

  void Accept(Port& port, detail::TlsContext* tlsContext);
  void Spawn(int fd, detail::ConnectionSet::Id id, detail::TlsContext* tlsContext);
  void JoinFinished();

  const Router& router;
  ServerOptions options;
  detail::WebSocketLoop websockets;
  detail::ConnectionSet connections;
  std::shared_ptr<detail::TlsContext> tls;
  Port plain, secure;
  bool serving = false;  // Serve and Stop are called by the owner only, never concurrently
  bool stopped = false;

  std::mutex workersMu;
  std::list<Worker> workers;  // guarded by workersMu
};

void Server::Impl::Accept(Port& port, detail::TlsContext* tlsContext) {
  for (;;) {
    int fd = ::accept4(port.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (connections.Stopping()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait for connections to end.
      if (!connections.Sleep(kAcceptBackoff)) return;
      continue;
    }
    auto id = connections.Add(fd);
    if (id == 0) {
      ::close(fd);
      return;
    }
    int one = 1;
    // Heads and small bodies go out in separate writes; waiting for the
    // peer's acknowledgement in between would cost a round trip each.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    JoinFinished();
    Spawn(fd, id, tlsContext);
  }
}

void Server::Impl::Spawn(int fd, detail::ConnectionSet::Id id, detail::TlsContext* tlsContext) {
  std::lock_guard lock(workersMu);
  Worker& worker = workers.emplace_back();
  try {
    worker.thread = std::thread([this, fd, id, tlsContext, &worker] {
      // sendfile(2) into a connection the peer has reset raises SIGPIPE in
      // this thread; blocked, it leaves only the EPIPE the code handles.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const detail::ConnectionEnv env{router, options.hooks, connections, websockets, tlsContext};
      detail::ServeConnection(fd, id, env);
      worker.done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the connection is refused by closing it.
    workers.pop_back();
    connections.Remove(id);
    ::close(fd);
  }
}

void Server::Impl::JoinFinished() {
  std::lock_guard lock(workersMu);
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { Stop(); }

std::string Server::Bind() {
  Impl& impl = *impl_;
  if (impl.plain.fd >= 0) return "already bound";
  std::string error;
  impl.tls = detail::MakeTlsContext(impl.options.certificates, &error);
  if (!impl.tls) return error;
  impl.plain.fd = listenOn(impl.options.httpPort, &impl.plain.number, &error);
  if (impl.plain.fd < 0) return error;
  impl.secure.fd = listenOn(impl.options.httpsPort, &impl.secure.number, &error);
  if (impl.secure.fd < 0) {
    ::close(impl.plain.fd);
    impl.plain.fd = -1;
    return error;
  }
  return {};
}

void Server::Serve() {
  Impl& impl = *impl_;
  if (impl.serving || impl.stopped || impl.plain.fd < 0) return;
  impl.serving = true;
  impl.websockets.Start();
  impl.plain.acceptor = std::thread([&impl] { impl.Accept(impl.plain, nullptr); });
  impl.secure.acceptor = std::thread([&impl] { impl.Accept(impl.secure, impl.tls.get()); });
}

void Server::Stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  // Connections first: from here on the acceptors close what they accept.
  impl.connections.Stop();
  for (auto* port : {&impl.plain, &impl.secure}) {
    // Shutting a listening socket down wakes a thread blocked in accept.
    if (port->fd >= 0) ::shutdown(port->fd, SHUT_RDWR);
    if (port->acceptor.joinable()) port->acceptor.join();
    if (port->fd >= 0) ::close(port->fd);
    port->fd = -1;
  }
  // The acceptors are gone: nobody adds workers any more.
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl.workersMu);
    workers.swap(impl.workers);
  }
  for (auto& worker : workers) worker.thread.join();
  impl.websockets.Stop();
}

std::uint16_t Server::HttpPort() const { return impl_->plain.number; }

std::uint16_t Server::HttpsPort() const { return impl_->secure.number; }

}  // namespace sim::server
