// Proxy variables of the environment and NO_PROXY matching.
#include "proxy/env_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/format.h"
#include "proxy/text.h"

namespace quenta::proxy {
namespace {

// The upper-case variable when set and not empty, else the lower-case one.
std::string envVar(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // The value is copied into the returned string at once, so it does not depend on the
    // environment's own storage afterwards.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Lowers ASCII letters only, whatever the locale; bytes from 0x80 up pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// An IPv4 or IPv6 address in network order; family 0 when text is neither.
struct Address {
  int family = 0;
  // An IPv4 address fills the first four bytes and leaves the rest zero.
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

Address parseAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
  }
  return a;
}

bool sameAddress(const Address& a, const Address& b) {
  // The family test comes first because two texts that are not addresses both have family 0 and
  // could otherwise compare equal.
  return a.family != 0 && a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), a.size()) == 0;
}

// Whether addr lies in the block "address/bits".
bool inBlock(const Address& addr, std::string_view block) {
  const auto slash = block.find('/');
  const Address net = parseAddress(std::string(block.substr(0, slash)));
  const std::string bitsText(block.substr(slash + 1));
  // At most three digits reach std::stoi, so it can neither throw nor overflow; an addr of family
  // 0 or of the other family never matches.
  if (net.family == 0 || net.family != addr.family || bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const auto bits = static_cast<std::size_t>(std::stoi(bitsText));
  if (bits > net.size() * 8) return false;
  for (std::size_t i = 0; i < net.size(); ++i) {
    const std::size_t take = std::min<std::size_t>(8, bits > i * 8 ? bits - i * 8 : 0);
    const auto mask = static_cast<unsigned char>(take == 0 ? 0 : 0xff << (8 - take));
    if ((addr.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  const std::string host = lower(hostIn);
  // Family 0 when the host is a name; address and block entries then cannot match it.
  const Address hostAddr = parseAddress(host);
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const std::string entry = lower(TrimASCIISpace(noProxy.substr(0, comma)));
    // Moves past the entry before any continue below, so that a skipped entry cannot stall the
    // loop.
    noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inBlock(hostAddr, entry)) return true;
      continue;
    }

    std::string entryHost = entry;
    std::string entryPort;
    // "[::1]:8080" gives the host "::1" and the port "8080"; a missing bracket, or anything but a
    // colon after it, drops the entry.
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      entryHost = entry.substr(1, close - 1);
      if (entry.size() > close + 1) {
        if (entry[close + 1] != ':') continue;
        entryPort = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto colon = entry.find(':');
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    // Ports are compared as text, and an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) continue;

    // Addresses are compared by value, so "0:0:0:0:0:0:0:1" matches "::1", and they never reach
    // the suffix rules for names.
    if (const Address entryAddr = parseAddress(entryHost); entryAddr.family != 0) {
      if (sameAddress(entryAddr, hostAddr)) return true;
      continue;
    }
    // Drops only the star: "*.example.com" becomes ".example.com" and takes the subdomain branch.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.empty()) continue;
    if (entryHost.front() == '.') {
      if (host.size() > entryHost.size() && host.ends_with(entryHost)) return true;
    } else if (host == entryHost || host.ends_with("." + entryHost)) {
      return true;
    }
  }
  return false;
}

}  // namespace detail

core::Result<std::optional<net::Url>> ProxyFromEnvironment(const net::Url& target) {
  std::string value;
  if (target.scheme == "https" || target.scheme == "wss") {
    value = envVar("HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http" || target.scheme == "ws") {
    value = envVar("HTTP_PROXY", "http_proxy");
  }
  if (value.empty()) return std::optional<net::Url>();
  // The default port is filled in so that an entry such as "example.com:443" also matches an https
  // target that names no port.
  const std::string port = target.port.empty() ? net::DefaultPort(target.scheme) : target.port;
  if (detail::noProxyMatches(envVar("NO_PROXY", "no_proxy"), target.host, port)) {
    return std::optional<net::Url>();
  }
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto [url, err] = net::ParseURL(value);
  if (err) return core::Errorf("invalid proxy address in the environment: %w", err);
  return std::optional<net::Url>(std::move(url));
}

}  // namespace quenta::proxy
