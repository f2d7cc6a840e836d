// The plain request and response records that route handlers see. They keep
// the HTTP library out of every handler: only the connection code in this
// folder speaks Beast.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // as received: path and query
  std::string path;         // percent-decoded path without the query
  std::string rawQuery;     // the text after "?", undecoded
  HeaderList query;         // decoded query parameters, in order
  HeaderList headers;       // as received
  std::string body;
  std::map<std::string, std::string> params;  // route parameters ("{id}")
  std::string route;        // the matched route's name
  bool tls = false;         // arrived on the TLS port

  // Case-insensitive header lookup; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::optional<std::string> Query(std::string_view key) const;
};

// A byte range of a file on disk, sent without copying it through memory
// where the transport allows.
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Damage done to a body while it is sent (injected faults).
struct BodyFault {
  std::optional<std::uint64_t> stallAfter;     // send this many bytes, then hang until the peer leaves
  std::optional<std::uint64_t> truncateAfter;  // send this many bytes, then close
  std::optional<std::uint64_t> corruptAt;      // flip the bits of the byte at this body offset
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::optional<FileBody> file;  // when set, replaces body
  BodyFault fault;
  bool close = false;            // close the connection after this response

  void Set(std::string name, std::string value);  // replaces an earlier value
  std::string Header(std::string_view name) const;

  static Response Json(int status, const nlohmann::json& body);
  static Response Text(int status, std::string contentType, std::string body);
  static Response Empty(int status);
};

// Percent-decoding of a path or query component ("+" stays "+").
std::string PercentDecode(std::string_view text);
// Standard escaping of a query component: unreserved characters stay.
std::string PercentEncode(std::string_view text);
// Splits "a=1&b=2" into decoded pairs ("+" in a query means a space).
HeaderList ParseQuery(std::string_view rawQuery);

}  // namespace sim::server
