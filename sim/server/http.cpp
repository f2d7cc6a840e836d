// The request and response records: case-insensitive header lookup, the
// response constructors, and percent-encoding of paths and queries.
#include "server/http.h"

#include <cctype>

namespace sim::server {

namespace {

// Gives handlers their view of a request and the means to build a response. Header lookups on both
// records go through findHeader, which compares names with sameName, while query keys are matched
// exactly. ParseQuery cuts the raw query into pairs before PercentDecode sees the parts, so an
// escaped separator stays inside its key or value.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first match wins when a name repeats. The pointer refers into the list and is invalid once
// that list changes.
const std::pair<std::string, std::string>* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (sameName(field.first, name)) return &field;
  }
  return nullptr;
}

// Returns -1 for anything but a hex digit, which PercentDecode takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An absent header and one with an empty value look the same here; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  const auto* field = findHeader(headers, name);
  return field != nullptr ? field->second : std::string();
}

bool Request::HasHeader(std::string_view name) const { return findHeader(headers, name) != nullptr; }

// The first of repeated keys wins. A key given without a value yields an empty string, not
// nullopt.
std::optional<std::string> Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void Response::Set(std::string name, std::string value) {
  // Removes every field of that name in whatever case, so one remains, now at the end of the list.
  std::erase_if(headers, [&](const auto& field) { return sameName(field.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  const auto* field = findHeader(headers, name);
  return field != nullptr ? field->second : std::string();
}

Response Response::Json(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  // Replacing invalid UTF-8 instead of throwing: a name taken from a request
  // must never turn an answer into an exception.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::Text(int status, std::string contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign, so "%4" at the end of the text is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this skips the whole escape. Decoded output is not
        // scanned again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    // A malformed escape stays as written, as most servers keep it.
    out.push_back(text[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15 in the shift below; 0xE9
    // becomes "%E9". A slash is escaped too, so encoding a whole path would lose its separators.
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  return out;
}

HeaderList ParseQuery(std::string_view rawQuery) {
  HeaderList out;
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    for (char& c : spaced) {
      // Done before percent-decoding, so that an escaped plus, "%2B", still comes out as "+".
      if (c == '+') c = ' ';
    }
    return PercentDecode(spaced);
  };
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Skips the gaps in "a=1&&b=2" and a trailing "&".
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(pair), std::string());
    } else {
      out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace sim::server
