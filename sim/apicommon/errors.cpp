// Error answers of the API: REST error documents and GraphQL envelopes.
#include "apicommon/errors.h"

namespace sim::apicommon {

using nlohmann::json;

// Builds the error answers of both surfaces. RestError takes its title from StatusTitle, and
// GraphQLError wraps one GraphQLErrorEntry. The two answers for an exhausted budget go through
// these builders with the same wait text and then add the retry-after header.
std::string_view StatusTitle(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    // Keeps RestError usable with a status not listed here.
    default: return "Error";
  }
}

server::Response RestError(int status, std::string_view detail) {
  json entry = {{"code", status}, {"title", StatusTitle(status)}, {"detail", detail}};
  server::Response r = server::Response::Json(status, json{{"errors", json::array({entry})}});
  // HTTP requires a 401 answer to name an authentication scheme.
  if (status == 401) r.Set("WWW-Authenticate", "Bearer");
  return r;
}

json GraphQLErrorEntry(std::string_view message, std::string_view code) {
  json entry = {{"message", message}};
  // An empty code leaves "extensions" out altogether.
  if (!code.empty()) entry["extensions"] = {{"code", code}};
  return entry;
}

server::Response GraphQLError(std::string_view message, std::string_view code, int status) {
  return server::Response::Json(status,
                                json{{"errors", json::array({GraphQLErrorEntry(message, code)})}, {"data", nullptr}});
}

namespace {

std::string waitText(int seconds) {
  // 1 gives "retry in 1 second", 5 gives "retry in 5 seconds".
  return "request budget exhausted; retry in " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

server::Response RestTooManyRequests(int retryAfterSeconds) {
  server::Response r = RestError(429, waitText(retryAfterSeconds));
  r.Set("retry-after", std::to_string(retryAfterSeconds));
  return r;
}

server::Response GraphQLTooManyRequests(int retryAfterSeconds) {
  // The status is passed because the default of 200 would hide the refusal from clients that look
  // only at HTTP.
  server::Response r = GraphQLError(waitText(retryAfterSeconds), "RATE_LIMITED", 429);
  r.Set("retry-after", std::to_string(retryAfterSeconds));
  return r;
}

}  // namespace sim::apicommon
