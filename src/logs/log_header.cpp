// Log file names and the job log header, with the proxy block read from the
// proxy subsystem and the system's proxy settings.
#include "logs/log_header.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/diag_log.h"
#include "core/format.h"
#include "core/utf8.h"
#include "fileutil/file_names.h"
#include "logs/platform.h"
#include "net/environment.h"
#include "net/url.h"
#include "proxy/manager.h"
#include "proxy/network_settings.h"

namespace quenta::logs {
namespace {

using std::chrono::system_clock;

// name without its extension: from the last "." on, when no "/" follows it.
std::string_view withoutExtension(std::string_view name) {
  // i stands one past the character examined, so the unsigned index never drops below 0.
  // "shot.v2.ma" gives "shot.v2", "a.b/c" comes back whole, and ".env" gives an empty name.
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(0, i - 1);
  }
  return name;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty what matches at every position, so the loop below would never end.
  if (what.empty()) return;
  // The search resumes behind the inserted text. Otherwise replacing "*" by "**" would find its
  // own output again and never finish.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string stars(std::string_view password) { return std::string(core::utf8::Count(password), '*'); }

// The text a proxy shows in the header: its address, password masked.
std::string shown(const net::Url& proxy) { return net::MaskPassword(proxy.String(), proxy); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // An empty out stands for "nothing joined yet", so empty strings at the front add no line
    // break.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

namespace detail {

std::string maskURLPassword(std::string text, std::string_view urlText) {
  // The raw form: whatever sits between the first ":" and the last "@" of
  // the user information, also when the text is no URL at all.
  std::size_t start = 0;
  // Without "//" the search starts at 0, so "bob:pw@host" is handled too.
  if (const auto slashes = urlText.find("//"); slashes != std::string_view::npos) start = slashes + 2;
  std::string_view authority = urlText.substr(start);
  // Cutting here keeps an "@" in the path or query from being taken for the end of the user
  // information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      const std::string_view raw = userinfo.substr(colon + 1);
      auto [decoded, err] = net::Unescape(raw, false);
      // Both spellings get the star count of the decoded password; the raw one counts only when
      // decoding fails.
      const std::string_view secret = err ? raw : std::string_view(decoded);
      replaceAll(text, raw, stars(secret));
      if (!err) replaceAll(text, decoded, stars(secret));
    }
  }
  // A text that ParseURL rejects keeps just the masking done above.
  if (auto [url, err] = net::ParseURL(urlText); !err) text = net::MaskPassword(std::move(text), url);
  return text;
}

std::string createLogFilename(std::string_view jobName, system_clock::time_point t) {
  const std::string name = fileutil::CleanupFileName(withoutExtension(jobName));
  const std::tm tm = localTime(t);
  char stamp[64];
  // The day is not padded while the time fields are, so the 5th appears as "5" but nine o'clock as
  // "09"; names therefore do not sort by date.
  std::snprintf(stamp, sizeof stamp, "%d-%s-%d %02d-%02d-%02d", tm.tm_year + 1900, monthAbbreviation(tm.tm_mon),
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return core::Sprintf("%s %s.log", name, stamp);
}

std::string getLogHeader(system_clock::time_point t) {
  std::string client = net::KorvidClientID();
  replaceAll(client, "/", " - ");
  // The empty test guards client[0], and the cast is needed because toupper is undefined for
  // negative char values.
  if (!client.empty()) client[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(client[0])));
  const std::string zone = core::Sprintf("Client timezone: %v", timeZoneAbbreviation(t));
  return core::Sprintf("Korvid %s (%s) \n%s\n%s", client, platformName(), zone, GetProxySettings());
}

}  // namespace detail

std::string CreateLogFilename(std::string_view jobName) {
  return detail::createLogFilename(jobName, system_clock::now());
}

std::string GetLogHeader() { return detail::getLogHeader(system_clock::now()); }

// Starts with the app's own setting, then adds either the result of the automatic configuration
// script or the system's proxies per protocol, not both. Failures to read the settings or run the
// script do not reach the caller: the first falls back to empty settings, the second becomes a
// line of the text.
std::string GetProxySettings() {
  const std::string setting = proxy::Setting();
  std::vector<std::string> lines = {
      "Proxy Settings",
      core::Sprintf("App proxy: %s", detail::maskURLPassword(setting, setting)),
  };
  // Remembered so that the end can tell whether a line was added after the fixed ones.
  const std::size_t fixedLines = lines.size();

  auto [settings, err] = proxy::GetMacNetworkSettings();
  if (err) {
    core::Logf("Error getting network settings %s", err);
    settings = proxy::NetworkSettings{};  // automatic configuration off, no proxies
  }
  const std::string apiURL = net::ApiHostUrl();

  if (settings.ProxyAutoConfigEnabled && !settings.ProxyAutoConfigURL.empty()) {
    const std::string& script = settings.ProxyAutoConfigURL;
    lines.push_back(core::Sprintf("Proxy configuration: %s", detail::maskURLPassword(script, script)));
    // A script answers per address, so it is asked about the API host, and the result describes
    // the route to that host.
    auto [found, lookupErr] = proxy::LookupScript(script, apiURL);
    if (lookupErr) {
      // The error may quote the script's address, so the password of that address is masked before
      // the text is shown or logged.
      const std::string text = detail::maskURLPassword(core::ErrText(lookupErr), script);
      lines.push_back(core::Sprintf("Error looking up PAC: %s", text));
      core::Logf("Error looking up proxy %s", text);
      return joinLines(lines);
    }
    if (found) {
      const std::string proxyText =
          proxy::detail::UseModifiedProxy() ? proxy::FallbackProxyUrl(*found) : shown(*found);
      lines.push_back(core::Sprintf("Detected proxy: %s", proxyText));
    } else {
      lines.push_back("DIRECT proxy");
    }
  } else {
    // The system's proxy per protocol, as the system finder tries them.
    static constexpr struct {
      std::string_view protocol;
      std::string_view line;
    } kOrder[] = {
        {"https", "Detected HTTPS Proxy: %s"},
        {"socks", "Detected SOCKS Proxy: %s"},
        {"http", "Detected HTTP Proxy: %s"},
    };
    // There is no stop at the first match: each protocol with a proxy gets its own line.
    for (const auto& o : kOrder) {
      if (auto found = proxy::SystemProxy(settings, o.protocol)) lines.push_back(core::Sprintf(o.line, shown(*found)));
    }
  }

  // The script branch adds a line at once, so the count can still equal fixedLines only after the
  // per-protocol branch found nothing.
  if (setting == "auto" && lines.size() == fixedLines) lines.push_back("No system proxies detected");
  return joinLines(lines);
}

}  // namespace quenta::logs
