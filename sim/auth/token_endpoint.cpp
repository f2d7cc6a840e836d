// POST /oauth/token with grant_type "refresh_token", as a form or a JSON
// body; errors in the OAuth 2.0 shape ({"error": code, "error_description"}).
#include "auth/token_endpoint.h"

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim::auth {

namespace {

using nlohmann::json;
using server::Request;
using server::Response;

// A token request is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxBody = 16 * 1024;
// shallow accepts eight brackets open at once and refuses the ninth.
constexpr int kMaxJsonDepth = 8;

// Each refusal answers with status 400, an unknown refresh token included; the code is what tells
// the cases apart.
Response oauthError(std::string code, std::string description) {
  Response r = Response::Json(400, json{{"error", std::move(code)}, {"error_description", std::move(description)}});
  r.Set("cache-control", "no-store");
  return r;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7f may be, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Refuses deep nesting before the parser sees it: no token request nests,
// and a hostile body must not cost stack.
bool shallow(std::string_view body) {
  // Counts open brackets outside strings, so {"a":"[["} has depth 1.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == '}' || c == ']') {
      // A stray closing bracket can take this below zero; the parser rejects such a body at that
      // bracket.
      --depth;
    }
  }
  return true;
}

// A declared JSON or form type decides. For another type or none, the first character after white
// space does: an opening brace means JSON, and anything else, an empty body included, is read as a
// form.
bool looksLikeJson(const Request& request) {
  const std::string type = lower(request.Header("content-type"));
  if (type.find("json") != std::string::npos) return true;
  if (type.find("application/x-www-form-urlencoded") != std::string::npos) return false;
  const auto first = request.body.find_first_not_of(" \t\r\n");
  return first != std::string::npos && request.body[first] == '{';
}

// The request's parameters, or the description of why they cannot be read.
struct Params {
  std::map<std::string, std::string> values;
  std::string error;
};

Params jsonParams(std::string_view body) {
  Params p;
  if (!shallow(body)) {
    p.error = "the body nests too deeply";
    return p;
  }
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    p.error = "the body is not a JSON object";
    return p;
  }
  // Only these two members are read, and others are ignored. A null counts as absent, so exchange
  // reports it as missing, while another type is an error of its own.
  for (const char* key : {"grant_type", "refresh_token"}) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      p.error = std::string(key) + " must be a string";
      return p;
    }
    p.values[key] = it->get<std::string>();
  }
  return p;
}

Params formParams(std::string_view body) {
  Params p;
  for (auto& [key, value] : server::ParseQuery(body)) {
    // Repeated parameters are ambiguous, and OAuth refuses them.
    if (!p.values.emplace(key, value).second) {
      p.error = "parameter " + key + " is repeated";
      return p;
    }
  }
  return p;
}

Response exchange(const Request& request, Service& service) {
  // Checked first, so that an oversized body is never parsed.
  if (request.body.size() > kMaxBody) return oauthError("invalid_request", "the body is too large");
  Params p = looksLikeJson(request) ? jsonParams(request.body) : formParams(request.body);
  if (!p.error.empty()) return oauthError("invalid_request", p.error);
  const auto grant = p.values.find("grant_type");
  if (grant == p.values.end() || grant->second.empty()) return oauthError("invalid_request", "grant_type is missing");
  // Tested before the refresh token is looked for, so a request for another grant is told that the
  // grant is unsupported, not that a token is missing.
  if (grant->second != "refresh_token") {
    return oauthError("unsupported_grant_type", "only the refresh_token grant is supported");
  }
  const auto refresh = p.values.find("refresh_token");
  if (refresh == p.values.end() || refresh->second.empty()) {
    return oauthError("invalid_request", "refresh_token is missing");
  }
  const std::optional<store::User> user = service.store.UserForRefreshToken(refresh->second);
  if (!user) return oauthError("invalid_grant", "the refresh token is not known");

  // The refresh token goes back unchanged: a client keeps the one it sent, and only the access
  // token is new.
  Response r = Response::Json(200, json{{"access_token", service.tokens.Issue(user->id)},
                                        {"token_type", "Bearer"},
                                        {"expires_in", service.tokens.Lifetime().count()},
                                        {"refresh_token", refresh->second}});
  r.Set("cache-control", "no-store");
  r.Set("pragma", "no-cache");
  return r;
}

}  // namespace

void RegisterTokenEndpoint(server::Router& router, Service& service) {
  // The handler keeps a reference to service, which must outlive the router's use of it. App
  // ensures this by declaring service before router, so it is destroyed later.
  router.Add("POST", "/oauth/token", "auth.token", [&service](Request& request) { return exchange(request, service); });
}

}  // namespace sim::auth
