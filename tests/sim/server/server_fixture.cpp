// The test server's routes, hooks and websocket endpoints.
#include "server_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim::server::testing {

namespace {

// Echoes text messages; "close" makes it close with 4000, "burst" makes it
// send 1..50 in order.
class EchoEndpoint final : public WebSocketEndpoint {
 public:
  explicit EchoEndpoint(SocketLog& log) : log_(log) {}

  // The session is copied into session_ before the move into the log, because the move leaves the
  // parameter empty. Endpoint and log then share ownership, so a handle from SocketLog::Session
  // can outlive the endpoint.
  void OnOpen(std::shared_ptr<WebSocketSession> session) override {
    session_ = session;
    std::lock_guard lock(log_.mu);
    log_.sessions.push_back(std::move(session));
  }
  void OnMessage(const std::string& text) override {
    {
      // The inner block frees mu before the session is called below, so the log is not locked
      // during Send or Close. The message is recorded before the reply goes out: a client that has
      // read its echo can rely on the log holding it.
      std::lock_guard lock(log_.mu);
      log_.messages.push_back(text);
    }
    if (text == "close") {
      session_->Close(4000, "bye");
    } else if (text == "burst") {
      // Fifty sends from one callback without waiting in between, so the receiver can check that
      // the session keeps their order.
      for (int i = 1; i <= 50; ++i) session_->Send(std::to_string(i));
    } else {
      session_->Send(text);
    }
  }
  void OnClose(int code) override {
    std::lock_guard lock(log_.mu);
    // Codes are stored in the order the connections end, which need not match the order of
    // sessions.
    log_.closeCodes.push_back(code);
  }

 private:
  SocketLog& log_;
  std::shared_ptr<WebSocketSession> session_;
};

// Takes fallback when the key is absent: /file?offset=100&length=50 gives 100 and 50, plain /file
// gives 0 and 3145728. std::stoull throws on a value that is not a number, so such a request
// leaves the handler by exception.
std::uint64_t queryNumber(const Request& request, std::string_view key, std::uint64_t fallback) {
  auto value = request.Query(key);
  return value ? std::stoull(*value) : fallback;
}

}  // namespace

// Faults of one route queue up and are handed out oldest first, one for each TakeFault call;
// scripting a route twice therefore covers two requests.
void ScriptedHooks::Script(const std::string& route, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[route].push_back(std::move(fault));
}

// Returns a copy made under the lock, so a test can compare it while the server goes on recording.
std::vector<std::string> ScriptedHooks::Routes() const {
  std::lock_guard lock(mu_);
  return received_;
}

void ScriptedHooks::Received(const Request& request) {
  std::lock_guard lock(mu_);
  received_.push_back(request.route);
}

std::optional<Fault> ScriptedHooks::TakeFault(const Request& request) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(request.route);
  // find is used because operator[] would add an empty queue for each unscripted route. A drained
  // queue stays in the map, so emptiness is checked too; front() on an empty deque is undefined.
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  // The fault is moved out first, since pop_front destroys the element.
  Fault fault = std::move(it->second.front());
  it->second.pop_front();
  return fault;
}

std::vector<int> SocketLog::CloseCodes() {
  std::lock_guard lock(mu);
  return closeCodes;
}

// Index i counts connections in the order OnOpen ran. Past the end the result is null, so callers
// wait on Opened() before using it.
std::shared_ptr<WebSocketSession> SocketLog::Session(std::size_t i) {
  std::lock_guard lock(mu);
  return i < sessions.size() ? sessions[i] : nullptr;
}

// Sessions stay in the log after they close, so this counts connections opened so far, not those
// still open.
std::size_t SocketLog::Opened() {
  std::lock_guard lock(mu);
  return sessions.size();
}

std::string ServerTest::TextBody() {
  std::string body;
  for (int i = 0; i < 100; ++i) body += "0123456789";
  return body;
}

std::string ServerTest::FileBytes(std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) {
    const std::uint64_t at = offset + i;
    // The byte depends on its absolute position, so any slice equals the same part of the file.
    // The product alone repeats after 256 bytes; the division shifts the pattern by one each 4093
    // bytes. Byte 0 is 0 and byte 4096 is 1, so data taken from a wrong 4096-byte block shows up.
    bytes[i] = static_cast<char>((at * 131 + at / 4093) & 0xff);
  }
  return bytes;
}

void ServerTest::SetUp() {
  // mkdtemp overwrites the X characters in place, so it needs this writable string, which holds
  // the real directory name afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "sim-server-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  dir_ = templ;
  filePath_ = dir_ + "/content.bin";
  std::string content = FileBytes(0, kFileSize);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server can be asked for it.
  std::ofstream(filePath_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  certificates_ = MakeCertificates();
  ASSERT_FALSE(certificates_.caPem.empty());
  caPath_ = dir_ + "/ca.pem";
  std::ofstream(caPath_) << certificates_.caPem;
  // The project's HTTP client trusts this CA in test builds.
  ::setenv("QUENTA_TEST_CA_FILE", caPath_.c_str(), 1);

  AddRoutes();
  // The server gets a pointer to hooks_, so hooks_ has to outlive it. Members are destroyed in
  // reverse order of declaration, and server_ is declared last.
  server_ = std::make_unique<Server>(router_, ServerOptions{0, 0, certificates_, &hooks_});
  ASSERT_EQ(server_->Bind(), "");
  server_->Serve();
}

void ServerTest::TearDown() {
  // Stops the server first, because its handlers use this fixture and the files removed below.
  // server_ is null when an assertion in SetUp failed before it was built; GoogleTest still runs
  // TearDown then.
  if (server_) server_->Stop();
  ::unsetenv("QUENTA_TEST_CA_FILE");
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  std::filesystem::remove_all(dir_, ec);
}

std::string ServerTest::Base(bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port(tls));
}

void ServerTest::AddRoutes() {
  router_.Add("GET", "/items/{id}", "item.get", [this](Request& request) {
    ++handlerRuns_;
    // Pairs in an array keep order and repeated names: ?a=1&a=2 becomes [["a","1"],["a","2"]].
    // Starting from array() makes an empty query [] and not null.
    nlohmann::json query = nlohmann::json::array();
    for (const auto& [k, v] : request.query) query.push_back({k, v});
    return Response::Json(200, {{"id", request.params.at("id")},
                                {"path", request.path},
                                {"rawQuery", request.rawQuery},
                                {"query", query},
                                {"probe", request.Header("x-probe")},
                                {"tls", request.tls},
                                {"route", request.route}});
  });
  router_.Add("DELETE", "/items/{id}", "item.delete", [](Request&) { return Response::Empty(204); });
  router_.Add("POST", "/items", "item.create", [](Request& request) {
    return Response::Text(201, "text/plain", "got:" + request.body);
  });
  router_.Add("PUT", "/uploads/{name}", "upload.put", [](Request& request) {
    return Response::Json(200, {{"name", request.params.at("name")}, {"size", request.body.size()},
                                {"expect", request.Header("expect")}});
  });
  router_.Add("GET", "/text", "text.get", [this](Request&) {
    ++handlerRuns_;
    return Response::Text(200, "text/plain", TextBody());
  });
  router_.Add("GET", "/file", "file.get", [this](Request& request) {
    Response response;
    response.file = FileBody{filePath_, queryNumber(request, "offset", 0), queryNumber(request, "length", kFileSize)};
    response.Set("Content-Type", "application/octet-stream");
    return response;
  });
  router_.Add("GET", "/missing-file", "file.missing", [this](Request&) {
    Response response;
    // SetUp creates no file of this name, so the handler itself returns normally with a body that
    // cannot be read.
    response.file = FileBody{dir_ + "/nothing-here", 0, 10};
    return response;
  });
  // The return type is spelled out because a lambda that just throws would be deduced to return
  // void.
  router_.Add("GET", "/throws", "throws", [](Request&) -> Response { throw std::runtime_error("handler failed"); });
  router_.Add("GET", "/last", "last", [](Request&) {
    Response response = Response::Text(200, "text/plain", "bye");
    response.close = true;
    return response;
  });
  router_.AddWebSocket("/socket", "socket", [this](const Request&) {
    // Each upgrade gets its own endpoint, since session_ holds a single connection; they share the
    // log sockets_.
    return Upgrade{std::make_shared<EchoEndpoint>(sockets_), std::nullopt};
  });
  router_.AddWebSocket("/socket-refused", "socket.refused", [](const Request&) {
    return Upgrade{nullptr, Response::Json(403, {{"errors", {{{"code", 403}, {"title", "Forbidden"}}}}})};
  });
}

}  // namespace sim::server::testing
