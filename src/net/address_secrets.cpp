// Masking of the secret parameters of addresses.
#include "net/address_secrets.h"

#include <algorithm>

namespace quenta::net {

namespace {

// Copies text through once, left to right, and replaces the values of secret-looking query
// parameters with "***". It needs no well-formed address, so addresses inside log lines or JSON
// are handled too. This helper folds ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Apart from "authorization", which must match whole, the words match anywhere in the name, so
// "X-Amz-Signature" counts through "sig".
bool sensitiveParam(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), lower);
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

// Unlike in a name, "=" and "?" do not end a value, so the padding of "sig=ab==" is masked with
// the rest.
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
    // Without a name followed by "=", nothing is skipped: the loop resumes at i and copies these
    // characters as plain text.
    if (nameEnd == i || nameEnd >= text.size() || text[nameEnd] != '=') continue;
    const std::string_view name = text.substr(i, nameEnd - i);
    std::size_t valueEnd = nameEnd + 1;
    while (valueEnd < text.size() && !endsValue(text[valueEnd]) &&
           text.substr(valueEnd, kEscapedAmp.size()) != kEscapedAmp) {
      ++valueEnd;
    }
    out.append(name);
    out += '=';
    // An empty value stays empty; "?sig=abc&x=1" becomes "?sig=***&x=1".
    if (sensitiveParam(name) && valueEnd > nameEnd + 1) {
      out += "***";
    } else {
      out.append(text.substr(nameEnd + 1, valueEnd - nameEnd - 1));
    }
    // Stops on the terminator, so a following "&" is seen as the next separator.
    i = valueEnd;
  }
  return out;
}

}  // namespace quenta::net
