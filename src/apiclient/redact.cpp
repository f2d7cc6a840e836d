// Masking of address parameters, access tokens and credential headers.
#include "apiclient/redact.h"

#include <algorithm>
#include <array>

namespace quenta::apiclient {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool sensitiveParam(std::string_view name) {
  const std::string n = lowered(name);
  return n == "authorization" || n.find("sig") != std::string::npos || n.find("token") != std::string::npos ||
         n.find("credential") != std::string::npos;
}

constexpr std::string_view kEscapedAmp = "\\u0026";

// The length of the parameter separator at i, 0 when none starts there.
std::size_t separatorAt(std::string_view text, std::size_t i) {
  if (text[i] == '?' || text[i] == '&') return 1;
  if (text.substr(i, kEscapedAmp.size()) == kEscapedAmp) return kEscapedAmp.size();
  return 0;
}

bool endsName(char c) {
  static constexpr std::string_view kStops = "&?=#\"'\\<> \t\r\n";
  return kStops.find(c) != std::string_view::npos;
}

bool endsValue(char c) {
  static constexpr std::string_view kStops = "&#\"'\\<> \t\r\n";
  return kStops.find(c) != std::string_view::npos;
}

}  // namespace

std::string MaskAddressSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t sep = separatorAt(text, i);
    if (sep == 0) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, sep));
    i += sep;
    std::size_t nameEnd = i;
    while (nameEnd < text.size() && !endsName(text[nameEnd])) ++nameEnd;
    if (nameEnd == i || nameEnd >= text.size() || text[nameEnd] != '=') continue;
    const std::string_view name = text.substr(i, nameEnd - i);
    std::size_t valueEnd = nameEnd + 1;
    while (valueEnd < text.size() && !endsValue(text[valueEnd]) &&
           text.substr(valueEnd, kEscapedAmp.size()) != kEscapedAmp) {
      ++valueEnd;
    }
    out.append(name);
    out += '=';
    if (sensitiveParam(name) && valueEnd > nameEnd + 1) {
      out += "***";
    } else {
      out.append(text.substr(nameEnd + 1, valueEnd - nameEnd - 1));
    }
    i = valueEnd;
  }
  return out;
}

std::string MaskAccessToken(std::string text, std::string_view accessToken) {
  std::string_view secret = accessToken;
  if (secret.size() >= 7 && lowered(secret.substr(0, 7)) == "bearer ") secret.remove_prefix(7);
  while (!secret.empty() && secret.front() == ' ') secret.remove_prefix(1);
  while (!secret.empty() && secret.back() == ' ') secret.remove_suffix(1);
  if (secret.size() < kMinMaskedToken) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string Redact(std::string_view text, std::string_view accessToken) {
  return MaskAddressSecrets(MaskAccessToken(std::string(text), accessToken));
}

bool IsCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie"};
  const std::string n = lowered(name);
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

}  // namespace quenta::apiclient
