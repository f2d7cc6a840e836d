// Indenting JSON bodies and dumping responses for error texts.
#include "apiclient/response_text.h"

#include <nlohmann/json.hpp>

#include "apiclient/redact.h"
#include "core/json_util.h"

namespace quenta::apiclient {

std::optional<std::string> IndentJSON(std::string_view text) {
  // accept checks the whole text without throwing or building a value, so empty input or anything
  // but white space after the first value gives nullopt. The original text, not a parsed copy, is
  // then indented, which keeps the spelling of numbers and the order of members.
  if (!nlohmann::json::accept(text)) return std::nullopt;
  return core::IndentJSON(text, "\t");
}

// The table holds 1xx, 4xx and 5xx codes only; a success or redirect status falls to the default,
// so 200 gives "status code 200".
std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "status code " + std::to_string(status);
  }
}

std::string DumpResponse(const net::Response& resp) {
  // An empty proto is shown as HTTP/1.1, so status 404 without one starts the dump with "HTTP/1.1
  // 404 Not Found". An unlisted 599 reads "HTTP/1.1 599 status code 599".
  std::string out = (resp.proto.empty() ? std::string("HTTP/1.1") : resp.proto) + " " + std::to_string(resp.status) +
                    " " + StatusText(resp.status) + "\r\n";
  for (const auto& [name, value] : resp.header.Fields()) {
    // Only the value is masked; the name stays, so a reader can still see that the field was
    // present.
    out += name + ": " + (IsCredentialHeader(name) ? std::string("***") : value) + "\r\n";
  }
  // Written even when there are no header fields, since this empty line marks where the body
  // begins.
  out += "\r\n";
  // The body is copied byte for byte; masking in this function covers header values only.
  out += resp.body;
  return out;
}

}  // namespace quenta::apiclient
