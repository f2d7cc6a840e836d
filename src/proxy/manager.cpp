// The proxy manager: one per process, its mode behind one lock, lookups run
// outside it so that a slow proxy script never holds up another lookup.
#include "proxy/manager.h"

#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/diag_log.h"
#include "core/format.h"
#include "core/timing.h"
#include "net/environment.h"
#include "net/http_client.h"
#include "proxy/env_proxy.h"
#include "proxy/network_settings.h"
#include "proxy/pac.h"
#include "proxy/text.h"

namespace quenta::proxy {
namespace {

using detail::Finder;
using FinderPtr = std::shared_ptr<const Finder>;

struct Manager {
  // Serialises Init: held across detection and the reachability test, which
  // may take seconds; taken before mu, never while holding it.
  std::mutex initMu;

  std::mutex mu;
  std::optional<net::Url> proxyServerURL;  // guarded by mu; the fixed proxy
  FinderPtr findProxy;                     // guarded by mu; never null
  std::string setting;                     // guarded by mu
  bool proxyTestComplete = false;          // guarded by mu
  bool useModifiedProxy = false;           // guarded by mu
  std::string healthURLOverride;           // guarded by mu; tests only
};

FinderPtr noProxyFinder() {
  return std::make_shared<const Finder>([](const net::Url&) { return std::optional<net::Url>(); });
}

FinderPtr fixedFinder(net::Url proxy) {
  return std::make_shared<const Finder>([proxy = std::move(proxy)](const net::Url&) { return proxy; });
}

// Never destroyed: lookups may run while the process ends.
Manager& manager() {
  static Manager* m = [] {
    auto* created = new Manager;
    created->findProxy = noProxyFinder();
    return created;
  }();
  return *m;
}

void install(FinderPtr finder, std::optional<net::Url> fixed) {
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  m.findProxy = std::move(finder);
  m.proxyServerURL = std::move(fixed);
}

FinderPtr currentFinder() {
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  return m.findProxy;
}

// A proxy address for a log line: every occurrence of its password masked.
std::string shown(const net::Url& proxy) { return net::MaskPassword(proxy.String(), proxy); }
std::string shown(const std::optional<net::Url>& proxy) { return proxy ? shown(*proxy) : "none"; }

// text with the password of a URL that may not parse (user:password@ after
// the scheme) masked, as written and percent-decoded.
std::string maskRawPassword(std::string text, std::string_view input) {
  auto start = input.find("//");
  if (start == std::string_view::npos) return text;
  std::string_view authority = input.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return text;
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return text;
  const std::string raw(userinfo.substr(colon + 1));
  std::string decoded = raw;
  if (auto [d, err] = net::Unescape(raw, false); !err) decoded = d;
  for (const std::string& secret : {raw, decoded}) {
    if (secret.empty()) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + secret.size())) {
      text.replace(pos, secret.size(), std::string(secret.size(), '*'));
    }
  }
  return text;
}

FinderPtr scriptFinder(std::string scriptAddress) {
  return std::make_shared<const Finder>([scriptAddress = std::move(scriptAddress)](const net::Url& target) {
    core::Logf("[proxy] checking pac file for %s", target.host);
    auto [proxy, err] = LookupPAC(scriptAddress, target.String());
    if (err) {
      core::Logf("[proxy] proxy script lookup failed: %v", err);
      return std::optional<net::Url>();
    }
    core::Logf("[proxy] using auto detected proxy %s", shown(proxy));
    return proxy;
  });
}

FinderPtr systemFinder() {
  return std::make_shared<const Finder>([](const net::Url& target) {
    core::Logf("[proxy] finding proxy for host %s", target.host);
    auto [settings, err] = GetMacNetworkSettings();
    if (err) {
      core::Logf("Error getting network settings %s", err);
      return std::optional<net::Url>();
    }
    static constexpr struct {
      std::string_view protocol;
      std::string_view log;
    } kOrder[] = {
        {"https", "[proxy] using HTTPS proxy %s"},
        {"socks", "[proxy] using SOCKS proxy %s"},
        {"http", "[proxy] using HTTP %s"},
    };
    for (const auto& o : kOrder) {
      if (auto proxy = SystemProxy(settings, o.protocol)) {
        core::Logf(o.log, shown(*proxy));
        return proxy;
      }
    }
    return std::optional<net::Url>();
  });
}

}  // namespace

namespace detail {

std::string fallbackProxyURL(const net::Url& proxyURL, std::string_view port) {
  std::string out;
  if (!proxyURL.scheme.empty()) out.append(proxyURL.scheme).append(":");
  const bool ipv6 = proxyURL.host.find(':') != std::string::npos;
  out.append(ipv6 ? "//[" : "//").append(proxyURL.host).append(ipv6 ? "]:" : ":");
  out.append(port).append("/").append(proxyURL.path);
  return out;
}

core::Err autoDetect() {
  auto [settings, err] = GetMacNetworkSettings();
  if (err) {
    core::Logf("Error getting network settings %s", err);
    return err;
  }
  if (settings.ProxyAutoConfigEnabled && !settings.ProxyAutoConfigURL.empty()) {
    install(scriptFinder(settings.ProxyAutoConfigURL), std::nullopt);
  } else {
    install(systemFinder(), std::nullopt);
  }
  return nullptr;
}

core::Err testHealthRequest(const net::Url& proxy, const net::Url& health) {
  auto client = net::CreateHTTPClient(
      [proxy](const net::Url&) { return core::Result<std::optional<net::Url>>(std::optional<net::Url>(proxy)); });
  auto [ctx, cancel] = core::WithTimeout(core::Background(), core::timing().proxyHealthTimeout);
  net::Request req;
  req.url = health;
  req.ctx = ctx;
  // Streamed and dropped: whatever the proxy sends costs no memory.
  auto [resp, err] = client->Stream(
      req, [](const net::Response&) -> core::Err { return nullptr; },
      [](std::string_view) -> core::Err { return nullptr; });
  cancel();
  if (err) return err;
  if (resp.status != 200) return core::Errorf("Invalid health check status");
  return nullptr;
}

std::string healthURL() {
#ifdef QUENTA_TEST_HOOKS
  {
    Manager& m = manager();
    std::lock_guard lock(m.mu);
    if (!m.healthURLOverride.empty()) return m.healthURLOverride;
  }
#endif
  return net::ApiHostUrl() + "/v2/health";
}

void testProxyConnection(std::string_view fallbackPort) {
  auto [health, err] = net::ParseURL(healthURL());
  if (err) {
    core::Logf("[proxy] health address: %v", err);
    return;
  }
  const std::optional<net::Url> proxy = (*currentFinder())(health);
  if (!proxy) return;
  auto [fallback, ferr] = net::ParseURL(fallbackProxyURL(*proxy, fallbackPort));
  if (ferr) {
    core::Logf("[proxy] fallback proxy: %s", net::MaskPassword(core::ErrText(ferr), *proxy));
    return;
  }

  Manager& m = manager();
  bool alreadyRan = false;
  bool useFallback = false;
  {
    std::lock_guard lock(m.mu);
    alreadyRan = m.proxyTestComplete;
    useFallback = m.useModifiedProxy;
    m.proxyTestComplete = true;
  }
  if (!alreadyRan) {
    core::Err detectedErr = testHealthRequest(*proxy, health);
    if (!detectedErr) return;
    core::Logf("[proxy] health check through %s failed: %s", shown(*proxy),
               net::MaskPassword(core::ErrText(detectedErr), *proxy));
    if (core::Err fallbackErr = testHealthRequest(fallback, health)) {
      core::Logf("[proxy] health check through fallback %s failed: %s", shown(fallback),
                 core::ErrText(fallbackErr));
      return;
    }
    useFallback = true;
  }
  if (!useFallback) return;
  {
    std::lock_guard lock(m.mu);
    m.useModifiedProxy = true;
    m.findProxy = fixedFinder(fallback);
  }
  core::Logf("[proxy] using fallback proxy %s", shown(fallback));
}

void initProxy(std::string_view proxyInput, std::string_view fallbackPort) {
  Manager& m = manager();
  std::lock_guard init(m.initMu);
  const bool blank = TrimASCIISpace(proxyInput).empty();
  {
    std::lock_guard lock(m.mu);
    m.setting = blank ? "No proxy" : std::string(proxyInput);
  }
  if (blank) {
    install(noProxyFinder(), std::nullopt);
    core::Logf("No proxy server");
    return;
  }
  if (proxyInput == "auto") {
    core::Logf("Auto-detecting proxy server");
    if (core::Err err = autoDetect()) core::Logf("Proxy autodetection failed: %s", err);
    testProxyConnection(fallbackPort);
    return;
  }
  auto [url, err] = net::ParseURL(proxyInput);
  if (err) {
    core::Logf("Invalid proxy server: %s", maskRawPassword(core::ErrText(err), proxyInput));
    return;
  }
  install(fixedFinder(url), url);
  core::Logf("Using proxy server: %s", shown(url));
}

bool ProxyTestComplete() {
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  return m.proxyTestComplete;
}

bool UseModifiedProxy() {
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  return m.useModifiedProxy;
}

#ifdef QUENTA_TEST_HOOKS
void ResetForTest() {
  Manager& m = manager();
  std::lock_guard init(m.initMu);
  std::lock_guard lock(m.mu);
  m.proxyServerURL.reset();
  m.findProxy = noProxyFinder();
  m.setting.clear();
  m.proxyTestComplete = false;
  m.useModifiedProxy = false;
  m.healthURLOverride.clear();
}

void SetHealthURLForTest(std::string url) {
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  m.healthURLOverride = std::move(url);
}
#endif

}  // namespace detail

void Init(std::string_view proxyInput) { detail::initProxy(proxyInput, detail::kFallbackPort); }

std::string Setting() {
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  return m.setting;
}

std::optional<net::Url> ProxyServerURL() {
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  return m.proxyServerURL;
}

core::Result<std::optional<net::Url>> FindProxyForURL(const net::Url& target) {
  if (std::optional<net::Url> proxy = (*currentFinder())(target)) return proxy;
  return ProxyFromEnvironment(target);
}

std::string FallbackProxyUrl(const net::Url& proxyURL) {
  return detail::fallbackProxyURL(proxyURL, detail::kFallbackPort);
}

}  // namespace quenta::proxy
