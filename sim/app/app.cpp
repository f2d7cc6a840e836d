// Assembles the simulated service: state, modules, routes, server.
#include "app/app.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <openssl/rand.h>

#include "auth/token_endpoint.h"
#include "control/control.h"
#include "graphql/graphql.h"
#include "realtime/realtime.h"
#include "rest/rest.h"
#include "server/server.h"
#include "storage/presign.h"
#include "storage/storage.h"
#include "store/fixture.h"

namespace sim {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the service's state, connects the modules' routes to it and runs the server. Impl owns
// the parts, and members are constructed in the order declared, so options must precede content,
// and content must precede store. Start fills the settings before loading the fixture, then
// registers routes and binds; the addresses and the credentials file follow, because they need the
// bound ports, and serving comes last. Stop ends the server before shutting storage down, and the
// destructor calls it too.
struct App::Impl {
  explicit Impl(AppOptions o)
      : options(std::move(o)),
        content(options.dataDir),
        store(content),
        tokens(options.tokenLifetime) {}

  AppOptions options;
  store::ContentStore content;
  store::Store store;
  auth::TokenIssuer tokens;
  storage::Presigner presigner;
  realtime::Hub hub;
  Settings settings;
  // Holds references to the members around it, so an Impl has to stay at one address; App keeps it
  // behind a unique_ptr for its whole life.
  Service service{store, tokens, presigner, hub, settings};
  std::unique_ptr<control::Controller> controller;
  server::Router router;
  std::unique_ptr<server::Server> server;  // declared last: stopped first
  json fixture;
  std::string caFile, credentialsFile, controlKey;
};

namespace {

// Each byte becomes two digits, high half first: 0xa3 gives "a3", and 16 bytes give a text of 32
// characters.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Writes a file readable by its owner only (it may hold credentials).
std::string writePrivate(const std::string& path, const std::string& text) {
  // The text goes to a neighbouring file that is then renamed over path, so a reader of path finds
  // either the old content or the complete new one.
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + tmp;
    out << text;
    // Buffered output may fail only when it reaches the disk, for example when that is full.
    // Flushing here brings the failure out; the destructor would swallow it.
    if (!out.flush()) return "cannot write " + tmp;
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return "cannot write " + path + ": " + ec.message();
  return {};
}

// The parsed document stays in s.fixture because writeCredentials reads its users later, once the
// server is bound.
std::string loadFixture(App::Impl& s) {
  if (s.options.fixturePath.empty()) {
    s.fixture = store::DemoFixture();
  } else {
    std::ifstream in(s.options.fixturePath, std::ios::binary);
    if (!in) return "cannot read fixture " + s.options.fixturePath;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into an error text.
    s.fixture = json::parse(in, nullptr, false);
    if (s.fixture.is_discarded()) return "fixture " + s.options.fixturePath + " is not valid JSON";
  }
  return store::LoadFixture(s.store, s.fixture);
}

void registerRoutes(App::Impl& s) {
  auth::RegisterTokenEndpoint(s.router, s.service);
  rest::Register(s.router, s.service);
  graphql::Register(s.router, s.service);
  storage::Register(s.router, s.service);
  realtime::Register(s.router, s.service);
  // Without this option the key stays empty and the controller null: ReadyLine then leaves out the
  // key, and Start passes the server no hooks.
  if (s.options.control) {
    s.controlKey = randomHex(16);
    // Gives the controller a name for each request. GraphQL operations share one route, so the
    // operation name is appended to tell them apart: an operation "GetAsset" becomes
    // "graphql.GetAsset", and one without a name stays "graphql".
    s.controller = std::make_unique<control::Controller>([](const server::Request& req) {
      if (req.route != "graphql") return req.route;
      const std::string op = graphql::OperationName(req);
      return op.empty() ? req.route : "graphql." + op;
    });
    control::Register(s.router, s.service, *s.controller, s.controlKey);
  }
}

// The users of the fixture with a fresh access token each, for a client
// that plays the desktop application.
std::string writeCredentials(App::Impl& s) {
  json users = json::array();
  // A fixture without a users array still gets a credentials file, with an empty list.
  if (auto it = s.fixture.find("users"); it != s.fixture.end() && it->is_array()) {
    for (const auto& u : *it) {
      // Tokens are issued for a user id, so an entry without a string id is passed over.
      if (!u.is_object() || !u.contains("id") || !u["id"].is_string()) continue;
      const std::string id = u["id"].get<std::string>();
      users.push_back({{"id", id},
                       {"refresh_token", u.value("refresh_token", "")},
                       {"access_token", "Bearer " + s.tokens.Issue(id)}});
    }
  }
  // Reads apiBase, so this must run after Start has set it from the bound port.
  json doc = {{"token_url", s.settings.apiBase + "/oauth/token"}, {"users", users}};
  return writePrivate(s.credentialsFile, doc.dump(2) + "\n");
}

}  // namespace

App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// After an explicit Stop this runs the same steps again, so stopping the server and shutting
// storage down must both tolerate a repeat.
App::~App() { Stop(); }

std::string App::Start() {
  Impl& s = *impl_;
  std::error_code ec;
  // A folder that already exists is no error here, so a data folder can be used again.
  fs::create_directories(s.options.dataDir, ec);
  if (ec) return "cannot create data folder " + s.options.dataDir + ": " + ec.message();

  s.settings.urlLifetime = s.options.urlLifetime;
  s.settings.hashDelayMs = s.options.hashDelayMs;
  s.settings.rateLimit = s.options.rateLimit;
  s.settings.rateBurst = s.options.rateBurst;
  s.settings.uploadPartSize = s.options.uploadPartSize;
  s.store.SetUploadPartSize(s.options.uploadPartSize);  // before the fixture: its unfinished uploads use it
  if (std::string err = loadFixture(s); !err.empty()) return err;

  server::ServerOptions so;
  so.httpPort = s.options.httpPort;
  so.httpsPort = s.options.httpsPort;
  so.certificates = server::MakeCertificates();
  s.caFile = (fs::path(s.options.dataDir) / "ca.pem").string();
  // writePrivate leaves the file to its owner alone; the chmod below opens it for reading, since
  // clients need the CA certificate to verify the server and it holds no private key.
  if (std::string err = writePrivate(s.caFile, so.certificates.caPem); !err.empty()) return err;
  ::chmod(s.caFile.c_str(), 0644);

  // Must precede the next line: the controller handed over as hooks is created while the routes
  // are registered.
  registerRoutes(s);
  so.hooks = s.controller.get();
  s.server = std::make_unique<server::Server>(s.router, std::move(so));
  // Binding comes before the addresses are composed because a requested port of 0 means any free
  // one, and the real number is known only now.
  if (std::string err = s.server->Bind(); !err.empty()) return err;

  const std::string https = "https://127.0.0.1:" + std::to_string(s.server->HttpsPort());
  s.settings.apiBase = https;
  s.settings.storageBase =
      s.options.plainStorage ? "http://127.0.0.1:" + std::to_string(s.server->HttpPort()) : https;
  s.settings.socketBase = "wss://127.0.0.1:" + std::to_string(s.server->HttpsPort());
  s.credentialsFile = (fs::path(s.options.dataDir) / "credentials.json").string();
  // Written before serving starts, so the file is in place by the time Start returns and the ready
  // line names it.
  if (std::string err = writeCredentials(s); !err.empty()) return err;

  s.server->Serve();
  return {};
}

void App::Stop() {
  // There is no server when Start failed early or was never called.
  if (impl_->server) impl_->server->Stop();
  storage::Shutdown(impl_->service);
}

// Meant for after a successful Start; before that the ports read 0 and the addresses are empty.
// dump without an indent keeps the result on one line.
std::string App::ReadyLine() const {
  const Impl& s = *impl_;
  json line = {{"event", "ready"},
               {"http_port", HttpPort()},
               {"https_port", HttpsPort()},
               {"api_url", s.settings.apiBase},
               {"storage_url", s.settings.storageBase},
               {"socket_url", s.settings.socketBase},
               {"ca_file", s.caFile},
               {"credentials_file", s.credentialsFile}};
  if (!s.controlKey.empty()) line["control_key"] = s.controlKey;
  return line.dump();
}

std::uint16_t App::HttpPort() const { return impl_->server ? impl_->server->HttpPort() : 0; }
std::uint16_t App::HttpsPort() const { return impl_->server ? impl_->server->HttpsPort() : 0; }
const std::string& App::CaFile() const { return impl_->caFile; }
const std::string& App::CredentialsFile() const { return impl_->credentialsFile; }
const std::string& App::ControlKey() const { return impl_->controlKey; }
Service& App::service() { return impl_->service; }

}  // namespace sim
