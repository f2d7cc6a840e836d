// URLs: parsing into parts, the text form, the form with the password masked,
// and the query encodings the service and the realtime address use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::net {

struct Url {
  std::string scheme;    // lower case; empty for a scheme-less "//host:port"
  std::string user;      // decoded
  std::string password;  // decoded
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // host name or address; IPv6 without brackets
  std::string port;      // empty when absent
  std::string path;      // as written (escaped form), may be empty
  std::string rawQuery;  // without "?"
  std::string fragment;  // without "#"

  // host:port, with brackets around an IPv6 address; host alone without port.
  std::string HostPort() const;
  // scheme "://" host ":" port, the host in lower case and the port made
  // explicit (DefaultPort) where the scheme has one: what tells sites apart.
  std::string Origin() const;
  // The full text: scheme "://" (or "//" without scheme), user info with the
  // user and password escaped, host, port, path, "?" query, "#" fragment.
  std::string String() const;
  // String() with the password replaced by as many "*" as it has characters.
  std::string Redacted() const;
};

// The port a scheme uses when none is written: "443" for https and wss, "80"
// for http and ws, "" for any other.
std::string DefaultPort(std::string_view scheme);

// Parses an absolute URL ("scheme://...") or a scheme-less authority form
// ("//host:port/path"). Errors: `parse "TEXT": REASON`, with any password in
// TEXT masked.
core::Result<Url> ParseURL(std::string_view text);

// Form encoding of one value: unreserved characters kept, a space as "+",
// everything else as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Percent-decoding; "+" becomes a space when plusIsSpace.
core::Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

// key=value pairs joined with "&", keys in byte order, both form-encoded.
std::string EncodeQuery(const std::map<std::string, std::string>& values);

// text with every occurrence of the URL's password (as written and decoded)
// replaced by as many "*" as it has characters. For error texts and log
// lines that may contain a proxy address.
std::string MaskPassword(std::string text, const Url& url);

}  // namespace quenta::net
