// The system's proxy settings as `scutil --proxy` prints them: reading them
// into NetworkSettings, and the system proxy reader that gives the proxy for
// one protocol from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/url.h"

namespace quenta::proxy {

// Strings are empty and flags false unless the output had them.
struct NetworkSettings {
  bool HTTPEnabled = false;
  std::string HTTPPort;
  std::string HTTPProxy;
  std::string HTTPUser;
  bool HTTPSEnabled = false;
  std::string HTTPSPort;
  std::string HTTPSProxy;
  std::string HTTPSUser;
  bool ProxyAutoConfigEnabled = false;
  std::string ProxyAutoConfigURL;
  bool SOCKSEnabled = false;
  std::string SOCKSPort;
  std::string SOCKSProxy;
  std::string SOCKSUser;

  bool operator==(const NetworkSettings&) const = default;
};

// Runs `scutil --proxy` (found on PATH) and reads its output. An error when
// it cannot be started or does not end with status 0.
core::Result<NetworkSettings> GetMacNetworkSettings();

// The system proxy reader: the proxy for "https", "http" (http://host:port)
// or "socks" (socks5://host:port) when that protocol is enabled and has a
// host; nothing otherwise.
std::optional<net::Url> SystemProxy(const NetworkSettings& settings, std::string_view protocol);

namespace detail {

// Lines longer than this end the reading; what was found before stays.
inline constexpr std::size_t kMaxSettingsLine = 65536;

// The rest of line after key when line starts with it.
std::optional<std::string> parseLine(std::string_view line, std::string_view key);

// The settings in scutil's output. Each line loses every blank (space, tab)
// and then surrounding white space; a flag holds when a line starts with
// "Key:1"; a string takes the rest of the first line that starts with "Key:".
NetworkSettings parseNetworkSettings(std::string_view output);

}  // namespace detail
}  // namespace quenta::proxy
