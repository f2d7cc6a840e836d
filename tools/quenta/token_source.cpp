// Renewing tokens at the token endpoint with libcurl.
#include "tools/quenta/token_source.h"

#include <curl/curl.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace quenta::driver {

namespace {

// Exchanges a refresh token for a new access token in one blocking libcurl POST. RenewTokens
// builds the form, collect gathers the response body while the transfer runs, and the parsed JSON
// is laid over a copy of the current tokens. EasyDeleter lets the unique_ptr release the handle on
// every return path.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// libcurl may deliver one body in several pieces, hence the append. Returning a count other than
// the one handed in would make it abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

core::Result<Tokens> RenewTokens(const std::string& tokenURL, const std::string& caFile, const Tokens& current) {
  if (tokenURL.empty()) return core::NewErr("no token address to renew the access token at");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return core::NewErr("libcurl could not be initialised");
  // Escaping keeps characters in the token from being read as form syntax: "a+b&c" is sent as
  // "a%2Bb%26c".
  char* escaped = curl_easy_escape(easy.get(), current.refresh.c_str(), static_cast<int>(current.refresh.size()));
  const std::string form = std::string("grant_type=refresh_token&refresh_token=") + (escaped ? escaped : "");
  curl_free(escaped);
  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_URL, tokenURL.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Setting this option also makes the request a POST. libcurl keeps the pointer without copying
  // the text, so form has to outlive the transfer.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  if (!caFile.empty()) curl_easy_setopt(easy.get(), CURLOPT_CAINFO, caFile.c_str());
  if (const CURLcode rc = curl_easy_perform(easy.get()); rc != CURLE_OK) {
    return core::Errorf("renewing the access token: %s", errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so takes the error branch below. An HTTP error status does not fail the transfer itself,
  // so it is checked there too.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (status != 200 || !answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string()) {
    std::string why = answer.is_object() ? answer.value("error_description", answer.value("error", "")) : "";
    return core::Errorf("renewing the access token: the service answered %d %s", status, why);
  }
  Tokens renewed = current;
  renewed.access = "Bearer " + answer["access_token"].get<std::string>();
  if (answer.contains("refresh_token") && answer["refresh_token"].is_string()) {
    renewed.refresh = answer["refresh_token"].get<std::string>();
  }
  return renewed;
}

}  // namespace quenta::driver
