// URLs: parsing the absolute and the scheme-less authority forms, the text
// form and its redacted twin, form encoding and percent-decoding, and masking
// a URL's password inside any text.
#include "net/url.h"

#include <cstddef>

#include "core/format.h"
#include "core/utf8.h"

namespace quenta::net {

namespace {

// Turns address text into a Url and back. ParseURL peels the text apart from the outside in,
// decodes user and password, and leaves host, path, query and fragment in their written form;
// render reverses this for both String and Redacted, escaping again what was decoded. Parse
// failures go through parseError, which masks the password on the raw text because no Url exists
// yet at that point. The code keeps no state between calls, so what matters is the order of steps
// within each function.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Value of a hex digit in either case, or -1 for any other character; callers test for a negative
// result before combining two digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte must arrive unsigned: a negative char would shift to a negative index into the digit
// table. Byte 0xC3 gives "%C3", from 0xC3 >> 4 = 12 and 0xC3 & 15 = 3.
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// User names and passwords keep the unreserved characters and "$&+,;=";
// everything else (":", "@", "/", "?" among them) is escaped.
std::string escapeUserinfo(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=') {
      out += c;
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Paths, queries and fragments are kept as written, except for the bytes
// that can never stand raw in an address (space, controls, non-ASCII and a
// few delimiters); existing escapes are left alone.
bool mustEscape(unsigned char c) {
  // "%" is absent from this set on purpose: escaping it would turn a written "%20" into "%2520".
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

std::string escapeLoose(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (mustEscape(static_cast<unsigned char>(c))) {
      appendEscaped(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Counts characters rather than bytes, so a multi-byte character becomes a single star.
std::string stars(std::string_view password) {
  return std::string(core::utf8::Count(password), '*');
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never finish.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that itself contains the search
  // text is not replaced again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The text with the password of its authority (if any) replaced by stars, for
// parse errors: the text may not parse, so this works on the raw form.
std::string maskRawPassword(std::string_view text) {
  std::size_t start;
  if (text.starts_with("//")) {
    start = 2;
  } else if (auto sep = text.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else {
    return std::string(text);
  }
  // The authority ends at the first of these delimiters, so an "@" in a path or query is not
  // mistaken for the end of user info.
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  // Last "@" but first ":", the same split ParseURL makes, so both agree on which part is the
  // password.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string_view raw = authority.substr(colon + 1, at - colon - 1);
  auto [decoded, err] = Unescape(raw, false);
  std::string out(text.substr(0, start + colon + 1));
  out += stars(err ? raw : std::string_view(decoded));
  out += text.substr(start + at);
  return out;
}

core::Err parseError(std::string_view text, std::string_view reason) {
  return core::NewErr(core::Sprintf("parse %q: %s", maskRawPassword(text), reason));
}

// The first bad escape of s, or empty when every "%" starts a valid escape.
std::string_view badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s; substr clips at the end, so a trailing "%4" is reported as
    // just "%4".
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

// A raw "@" is accepted because ParseURL splits at the last one, so earlier ones belong to the
// user info. "%" passes here and its digits are checked by Unescape.
bool validUserinfoChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@';
}

// ":" is missing here, which is what rejects an IPv6 address written without brackets: "::1"
// splits at its last colon and leaves the host ":", which fails.
bool validHostChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

// host and port of an authority without user info; reason set on failure.
bool splitHostPort(std::string_view hp, Url& u, std::string& reason) {
  std::string_view rest;
  if (hp.starts_with('[')) {
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' in host";
      return false;
    }
    std::string_view inside = hp.substr(1, close - 1);
    // Only the part before "%" must look like an address; a zone name after it may hold other
    // characters and stays in the host.
    std::string_view zoneless = inside.substr(0, inside.find('%'));
    for (char c : zoneless) {
      if (!(unhex(c) >= 0 || c == ':' || c == '.')) {
        reason = core::Sprintf("invalid IPv6 host %q", inside);
        return false;
      }
    }
    if (zoneless.find(':') == std::string_view::npos) {
      reason = core::Sprintf("invalid IPv6 host %q", inside);
      return false;
    }
    // Stored without brackets but with any zone, undecoded.
    u.host = std::string(inside);
    rest = hp.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      reason = core::Sprintf("invalid port %q after host", rest);
      return false;
    }
  } else {
    std::size_t colon = hp.rfind(':');
    std::string_view host = hp.substr(0, colon);
    // rest keeps its leading ":" so that both branches hand the same form to the port check; a
    // lone ":" yields an empty port and is accepted.
    if (colon != std::string_view::npos) rest = hp.substr(colon);
    for (char c : host) {
      if (!validHostChar(c)) {
        reason = core::Sprintf("invalid character %q in host name", std::string_view(&c, 1));
        return false;
      }
    }
    if (auto bad = badEscape(host); !bad.empty()) {
      reason = core::Sprintf("invalid URL escape %q", bad);
      return false;
    }
    u.host = std::string(host);
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    for (char c : port) {
      if (!isDigit(c)) {
        reason = core::Sprintf("invalid port %q after host", rest);
        return false;
      }
    }
    u.port = std::string(port);
  }
  return true;
}

// The text of the URL; the password as given (escaped) or replaced.
std::string render(const Url& u, const std::string* passwordText) {
  std::string out = u.scheme.empty() ? "//" : u.scheme + "://";
  if (u.hasUser || u.hasPassword) {
    out += escapeUserinfo(u.user);
    // Tests the flag, not the text, so "user:@host" keeps its colon and stays distinct from
    // "user@host".
    if (u.hasPassword) {
      out += ':';
      out += passwordText != nullptr ? *passwordText : escapeUserinfo(u.password);
    }
    out += '@';
  }
  out += u.HostPort();
  // ParseURL yields a path that is empty or starts with "/"; this covers a Url filled in by hand,
  // whose path would otherwise run into the host or port.
  if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += '/';
  out += escapeLoose(u.path);
  if (!u.rawQuery.empty()) {
    out += '?';
    out += escapeLoose(u.rawQuery);
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += escapeLoose(u.fragment);
  }
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

std::string Url::Origin() const {
  Url site;
  site.host = host;
  for (char& c : site.host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  site.port = port.empty() ? DefaultPort(scheme) : port;
  return scheme + "://" + site.HostPort();
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

std::string Url::String() const { return render(*this, nullptr); }

std::string Url::Redacted() const {
  if (!hasPassword) return String();
  const std::string masked = stars(password);
  return render(*this, &masked);
}

core::Result<Url> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(text, "invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = text;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    std::size_t i = 0;
    while (i < rest.size() && (isAlnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    // Testing i first keeps rest[i] and rest[0] in bounds, for empty text as well. "example.com/x"
    // stops at "/" and fails here, while "localhost:8080" passes as scheme "localhost" and fails
    // on the missing "//" below.
    if (i == 0 || i == rest.size() || rest[i] != ':' || !isAlpha(rest[0])) {
      return parseError(text, "missing protocol scheme");
    }
    for (char c : rest.substr(0, i)) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    rest.remove_prefix(i + 1);
    if (!rest.starts_with("//")) return parseError(text, "missing \"//\" after the scheme");
    rest.remove_prefix(2);
  }

  // The fragment goes first because a "?" after "#" belongs to it: "//h/a#b?c" has the fragment
  // "b?c" and no query. The query goes next, so that a "/" inside it cannot be taken for the start
  // of the path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = badEscape(u.fragment); !bad.empty()) {
      return parseError(text, core::Sprintf("invalid URL escape %q", bad));
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    // Unlike path and fragment, the query is not checked for bad escapes.
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (auto bad = badEscape(u.path); !bad.empty()) {
    return parseError(text, core::Sprintf("invalid URL escape %q", bad));
  }

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    for (char c : info) {
      if (!validUserinfoChar(c)) return parseError(text, "invalid userinfo");
    }
    std::size_t colon = info.find(':');
    // Split before decoding, so an escaped "%3A" in the user name is not taken for the separator.
    // "+" stays a plus here, since only form encoding uses it for a space.
    auto [user, uerr] = Unescape(info.substr(0, colon), false);
    if (uerr) return parseError(text, "invalid userinfo");
    u.user = std::move(user);
    u.hasUser = true;
    if (colon != std::string_view::npos) {
      auto [password, perr] = Unescape(info.substr(colon + 1), false);
      if (perr) return parseError(text, "invalid userinfo");
      u.password = std::move(password);
      u.hasPassword = true;
    }
  }
  std::string reason;
  if (!splitHostPort(authority, u, reason)) return parseError(text, reason);
  return u;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

core::Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return core::Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      // Decoding is a single pass over bytes: "%41" gives 4 << 4 | 1 = 65, "A", while "%2541"
      // gives "%41" and is not decoded again.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Every pair adds at least "=", so out is empty only before the first pair, even when keys or
    // values are empty.
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string MaskPassword(std::string text, const Url& url) {
  if (!url.hasPassword || url.password.empty()) return text;
  const std::string masked = stars(url.password);
  // The escaped form must go first: with password "%", replacing the decoded form first would turn
  // "%25" into "*25" and leave the rest of the escape behind.
  replaceAll(text, escapeUserinfo(url.password), masked);
  replaceAll(text, url.password, masked);
  return text;
}

}  // namespace quenta::net
