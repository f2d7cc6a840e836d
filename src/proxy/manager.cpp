// The proxy manager: one per process, its mode behind one lock, lookups run
// outside it so that a slow proxy script never holds up a mode change or a
// lookup for another host. Detected proxies (a script's, the system's) are
// kept per host for a while: a lookup per connection costs next to nothing.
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
#include "proxy/lookup_cache.h"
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
  // The proxy script in force and its answers, when the mode is a script.
  std::string scriptAddress;                 // guarded by mu
  std::shared_ptr<LookupCache> scriptCache;  // guarded by mu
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
  m.scriptAddress.clear();
  m.scriptCache.reset();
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

// A proxy script's text, fetched at the first lookup that needs it and
// kept for the life of the setting (a failed fetch is tried again by the
// next lookup). Lookups wait for a fetch under way rather than start one.
class scriptText {
 public:
  explicit scriptText(std::string address) : address_(std::move(address)) {}
  core::Result<std::string> Get(core::Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    if (text_) return *text_;
    auto [text, err] = FetchPACScript(address_, deadline);
    if (err) return err;
    text_ = text;
    return text;
  }

 private:
  const std::string address_;
  std::mutex mu_;
  std::optional<std::string> text_;  // guarded by mu_
};

// A finder whose answers come from cache, which keeps them per scheme,
// host and port; a failed lookup answers none (the environment's proxy
// then) and is asked again next time.
FinderPtr cachedFinder(std::shared_ptr<LookupCache> cache) {
  return std::make_shared<const Finder>([cache = std::move(cache)](const net::Url& target) {
    return cache->Find(target).value;
  });
}

std::shared_ptr<LookupCache> scriptLookups(std::string scriptAddress) {
  auto script = std::make_shared<scriptText>(std::move(scriptAddress));
  return std::make_shared<LookupCache>(
      [script](const net::Url& target) -> LookupCache::Answer {
        core::Logf("[proxy] checking pac file for %s", target.host);
        const auto deadline = core::Clock::now() + core::timing().pacDeadline;
        auto [text, fetchErr] = script->Get(deadline);
        auto [proxy, err] = fetchErr ? LookupCache::Answer(fetchErr) : EvaluatePAC(text, target, deadline);
        if (err) {
          core::Logf("[proxy] proxy script lookup failed: %v", err);
          return err;
        }
        core::Logf("[proxy] using auto detected proxy %s", shown(proxy));
        return proxy;
      },
      core::timing().proxyLookupKeep);
}

std::shared_ptr<LookupCache> systemLookups() {
  return std::make_shared<LookupCache>(
      [](const net::Url& target) -> LookupCache::Answer {
        core::Logf("[proxy] finding proxy for host %s", target.host);
        auto [settings, err] = GetMacNetworkSettings();
        if (err) {
          core::Logf("Error getting network settings %s", err);
          return err;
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
      },
      core::timing().proxyLookupKeep);
}

// The mode of a proxy script: its finder, and its address and table for
// LookupScript.
void installScript(std::string address) {
  auto cache = scriptLookups(address);
  Manager& m = manager();
  std::lock_guard lock(m.mu);
  m.findProxy = cachedFinder(cache);
  m.proxyServerURL.reset();
  m.scriptAddress = std::move(address);
  m.scriptCache = std::move(cache);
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
    installScript(settings.ProxyAutoConfigURL);
  } else {
    install(cachedFinder(systemLookups()), std::nullopt);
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
  install(fixedFinder(fallback), std::nullopt);
  {
    std::lock_guard lock(m.mu);
    m.useModifiedProxy = true;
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
  auto [url, err] = ParseProxyAddress(proxyInput);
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
  m.scriptAddress.clear();
  m.scriptCache.reset();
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

core::Result<std::optional<net::Url>> LookupScript(std::string_view scriptAddress, std::string_view inputURL) {
  std::shared_ptr<LookupCache> cache;
  {
    Manager& m = manager();
    std::lock_guard lock(m.mu);
    if (m.scriptAddress == scriptAddress) cache = m.scriptCache;
  }
  if (!cache) return LookupPAC(scriptAddress, inputURL);
  auto [target, err] = net::ParseURL(inputURL);
  if (err) return err;
  return cache->Find(target);
}

core::Result<std::optional<net::Url>> FindProxyForURL(const net::Url& target) {
  if (std::optional<net::Url> proxy = (*currentFinder())(target)) return proxy;
  return ProxyFromEnvironment(target);
}

core::Result<net::Url> ParseProxyAddress(std::string_view input) {
  const std::string_view trimmed = TrimASCIISpace(input);
  if (trimmed.find("://") != std::string_view::npos) return net::ParseURL(trimmed);
  const std::string_view rest = trimmed.substr(trimmed.starts_with("//") ? 2 : 0);
  return net::ParseURL("http://" + std::string(rest));
}

std::string FallbackProxyUrl(const net::Url& proxyURL) {
  return detail::fallbackProxyURL(proxyURL, detail::kFallbackPort);
}

}  // namespace quenta::proxy
