// Masking of access tokens and credential headers.
#include "apiclient/redact.h"

#include <algorithm>
#include <array>

namespace quenta::apiclient {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

}  // namespace

std::string MaskAccessToken(std::string text, std::string_view accessToken) {
  std::string_view secret = accessToken;
  // The prefix is seven bytes including its space, matched in any letter case, so "BEARER
  // abcdefgh" leaves "abcdefgh" to search for.
  if (secret.size() >= 7 && lowered(secret.substr(0, 7)) == "bearer ") secret.remove_prefix(7);
  while (!secret.empty() && secret.front() == ' ') secret.remove_prefix(1);
  while (!secret.empty() && secret.back() == ' ') secret.remove_suffix(1);
  // This also catches an empty secret, which find would match at every position.
  if (secret.size() < kMinMaskedToken) return text;
  // The search resumes behind the three asterisks just written, so replaced text is never scanned
  // again and the loop ends even for a token made of asterisks.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string Redact(std::string_view text, std::string_view accessToken) {
  // The token goes first, while it is still whole: the search needs an exact match.
  return MaskAddressSecrets(MaskAccessToken(std::string(text), accessToken));
}

bool IsCredentialHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames = {"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie"};
  const std::string n = lowered(name);
  return std::find(kNames.begin(), kNames.end(), n) != kNames.end();
}

}  // namespace quenta::apiclient
