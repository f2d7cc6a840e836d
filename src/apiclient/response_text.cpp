// Indenting JSON bodies and dumping responses for error texts.
#include "apiclient/response_text.h"

#include <nlohmann/json.hpp>

#include "apiclient/redact.h"

namespace quenta::apiclient {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string> IndentJSON(std::string_view text) {
  if (!nlohmann::json::accept(text)) return std::nullopt;
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;

  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an object or array just opened
  bool inString = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth), '\t');
  };
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: "{}" or "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
        break;
    }
  }
  out.append(text.substr(end));
  return out;
}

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
  std::string out = (resp.proto.empty() ? std::string("HTTP/1.1") : resp.proto) + " " + std::to_string(resp.status) +
                    " " + StatusText(resp.status) + "\r\n";
  for (const auto& [name, value] : resp.header.Fields()) {
    out += name + ": " + (IsCredentialHeader(name) ? std::string("***") : value) + "\r\n";
  }
  out += "\r\n";
  out += resp.body;
  return out;
}

}  // namespace quenta::apiclient
