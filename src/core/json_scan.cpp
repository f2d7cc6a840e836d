// The JSON scanner: syntax checking without a document tree, member walks,
// compaction and exact string decoding and encoding.
#include "core/json_scan.h"

#include <vector>

#include "core/format.h"
#include "core/utf8.h"

namespace quenta::core::json {

namespace {

// Checks JSON by moving an offset over the text: the scan helpers take the position of a token and
// return the one past it, or an error. ScanValue joins them into whole values, and both Validate
// and the member walk rest on it. The walk hands out slices of the caller's text, with names still
// quoted and escaped, so DecodeString or NameIs must be applied to them. Compaction and decoding
// do no syntax checking of their own and expect tokens that have already been scanned.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offending byte as the error texts show it: 'x', or '\xNN' when it is
// not a printable ASCII character.
std::string quoteChar(char c) {
  // Where char is signed, a byte such as 0xC3 would be negative; as unsigned it lies above 0x7f
  // and prints as '\xc3'.
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return Sprintf("'\\x%02x'", u);
}

Err syntaxError(char c, std::string_view context) {
  return NewErr("invalid character " + quoteChar(c) + " " + std::string(context));
}

const Err& unexpectedEnd() {
  static const Err e = NewErr("unexpected end of JSON input");
  return e;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Scans a string token starting at its opening quote; returns the offset
// past the closing quote.
Result<std::size_t> scanString(std::string_view s, std::size_t i) {
  ++i;  // opening quote
  while (i < s.size()) {
    char c = s[i];
    auto u = static_cast<unsigned char>(c);
    if (c == '"') return i + 1;
    // JSON forbids raw control characters inside strings; a newline, for example, must be written
    // as \n.
    if (u < 0x20) return syntaxError(c, "in string literal");
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the loop and counts as truncated input, not as a bad
    // escape.
    if (++i >= s.size()) break;
    char e = s[i];
    if (e == 'u') {
      for (int k = 1; k <= 4; ++k) {
        if (i + k >= s.size()) return unexpectedEnd();
        if (!isHex(s[i + k])) return syntaxError(s[i + k], "in \\u hexadecimal character escape");
      }
      i += 5;
      continue;
    }
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i;
        continue;
      default:
        return syntaxError(e, "in string escape code");
    }
  }
  return unexpectedEnd();
}

Result<std::size_t> scanDigits(std::string_view s, std::size_t i, std::string_view context) {
  if (i >= s.size()) return unexpectedEnd();
  if (!isDigit(s[i])) return syntaxError(s[i], context);
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// The caller guarantees that s[i] is '-' or a digit. The scan stops at the first byte that cannot
// continue the number and leaves judging that byte to the caller.
Result<std::size_t> scanNumber(std::string_view s, std::size_t i) {
  if (s[i] == '-') {
    ++i;
    if (i >= s.size()) return unexpectedEnd();
    if (!isDigit(s[i])) return syntaxError(s[i], "in numeric literal");
  }
  // A leading zero stands alone: for 01 the scan ends after the 0, and the caller then rejects the
  // 1 as a stray character.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    auto r = scanDigits(s, i + 1, "after decimal point in numeric literal");
    if (r.err) return r;
    i = r.value;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    auto r = scanDigits(s, i, "in exponent of numeric literal");
    if (r.err) return r;
    i = r.value;
  }
  return i;
}

// Compares byte by byte so that the error is exact: "tru" is an unexpected end, while "trx" names
// the 'x' and the expected 'e'.
Result<std::size_t> scanLiteral(std::string_view s, std::size_t i, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) return unexpectedEnd();
    if (s[i + k] != word[k]) {
      return syntaxError(s[i + k], Sprintf("in literal %s (expecting '%c')", word, word[k]));
    }
  }
  return i + word.size();
}

// Scans an object key and its colon; returns the offset of the value.
Result<std::size_t> scanKey(std::string_view s, std::size_t i) {
  i = skipSpace(s, i);
  if (i >= s.size()) return unexpectedEnd();
  if (s[i] != '"') return syntaxError(s[i], "looking for beginning of object key string");
  auto r = scanString(s, i);
  if (r.err) return r;
  i = skipSpace(s, r.value);
  if (i >= s.size()) return unexpectedEnd();
  if (s[i] != ':') return syntaxError(s[i], "after object key");
  return i + 1;
}

}  // namespace

// Keeps the open containers in a vector instead of recursing, so deep nesting does not use up the
// call stack. For {"a":[1]} it pushes '{', passes the key, pushes '[' and scans 1; the inner loop
// then pops both and returns 9. Space after the value is not consumed, and whatever follows it is
// for the caller to check.
Result<std::size_t> ScanValue(std::string_view s, std::size_t pos) {
  std::vector<char> open;  // '{' or '[' per nesting level
  std::size_t i = pos;
  for (;;) {
    // A value starts here.
    i = skipSpace(s, i);
    if (i >= s.size()) return unexpectedEnd();
    char c = s[i];
    Result<std::size_t> r;
    bool scalar = true;
    switch (c) {
      case '{':
      case '[': {
        // Tested before the push, so exactly kMaxDepth open containers are allowed and the next
        // one fails.
        if (static_cast<int>(open.size()) >= kMaxDepth) return NewErr("exceeded max depth");
        open.push_back(c);
        i = skipSpace(s, i + 1);
        if (i >= s.size()) return unexpectedEnd();
        char close = c == '{' ? '}' : ']';
        if (s[i] == close) {
          // An empty container is already complete, so it leaves through the scalar path with r
          // set, and the inner loop goes on with its parent.
          open.pop_back();
          r = i + 1;
          break;
        }
        scalar = false;
        if (c == '{') {
          auto k = scanKey(s, i);
          if (k.err) return k;
          i = k.value;
        }
        break;
      }
      case '"': r = scanString(s, i); break;
      case 't': r = scanLiteral(s, i, "true"); break;
      case 'f': r = scanLiteral(s, i, "false"); break;
      case 'n': r = scanLiteral(s, i, "null"); break;
      default:
        if (c == '-' || isDigit(c)) {
          r = scanNumber(s, i);
        } else {
          return syntaxError(c, "looking for beginning of value");
        }
    }
    if (!scalar) continue;  // the first element or member value comes next
    if (r.err) return r;
    i = r.value;

    // A value ended at i: close containers or move to the next element.
    for (;;) {
      if (open.empty()) return i;
      i = skipSpace(s, i);
      if (i >= s.size()) return unexpectedEnd();
      bool inObject = open.back() == '{';
      if (s[i] == ',') {
        ++i;
        if (inObject) {
          auto k = scanKey(s, i);
          if (k.err) return k;
          i = k.value;
        }
        // Leaves only the inner loop. The outer loop then insists on a value, which is why [1,]
        // fails at the ']'; in an object, scanKey has already refused a '}' after the comma.
        break;  // next value
      }
      if (s[i] == (inObject ? '}' : ']')) {
        open.pop_back();
        ++i;
        continue;
      }
      return syntaxError(s[i], inObject ? "after object key:value pair" : "after array element");
    }
  }
}

Err Validate(std::string_view text) {
  auto [end, err] = ScanValue(text, 0);
  if (err) return err;
  end = skipSpace(text, end);
  if (end < text.size()) return syntaxError(text[end], "after top-level value");
  return nullptr;
}

Err ForEachMember(std::string_view text,
                  const std::function<Err(std::string_view nameToken, std::string_view value)>& fn) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') {
    // Validating first lets a syntax error win over the type mismatch, and it also catches empty
    // text before KindOf would call it null.
    if (Err err = Validate(text)) return err;
    return NewErr("json: cannot unmarshal " + std::string(KindName(KindOf(text))) + " into an object");
  }
  // One pass: each member is scanned (and so checked) once. A syntax error
  // anywhere wins over the callback's error, which is kept until the end.
  Err callbackErr;
  i = skipSpace(text, i + 1);
  if (i >= text.size()) return unexpectedEnd();
  if (text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::size_t nameStart = skipSpace(text, i);
      auto valueStart = scanKey(text, nameStart);
      if (valueStart.err) return valueStart.err;
      // Cannot fail, since scanKey has just accepted the same token; the second scan is needed
      // because scanKey returns only the offset past the colon.
      std::size_t nameEnd = scanString(text, nameStart).value;
      std::size_t v = skipSpace(text, valueStart.value);
      auto valueEnd = ScanValue(text, v);
      if (valueEnd.err) return valueEnd.err;
      // After its first error fn is not called again, but scanning goes on. fn may already have
      // seen members when a later syntax error is returned, so its effects must be ones the caller
      // can discard.
      if (!callbackErr) {
        callbackErr = fn(text.substr(nameStart, nameEnd - nameStart), text.substr(v, valueEnd.value - v));
      }
      i = skipSpace(text, valueEnd.value);
      if (i >= text.size()) return unexpectedEnd();
      if (text[i] == '}') {
        ++i;
        break;
      }
      if (text[i] != ',') return syntaxError(text[i], "after object key:value pair");
      ++i;
    }
  }
  i = skipSpace(text, i);
  if (i < text.size()) return syntaxError(text[i], "after top-level value");
  return callbackErr;
}

// Drops whitespace outside strings and copies everything else unchanged. The input must be valid
// JSON: without that check, 1 2 would silently become 12.
std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out += c;
      // Copies the escaped byte along with its backslash, so the \" in "a\" b" does not end the
      // string and the space after it survives.
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (!isSpace(c)) {
      out += c;
      inString = c == '"';
    }
  }
  return out;
}

namespace {
unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The code unit of a \uXXXX escape at s[i] ('\\'), or -1 when there is none.
long escapeUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so the function may be called with i at or past the end of s, as
  // happens when looking for a second surrogate.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  unsigned v = 0;
  for (int k = 2; k < 6; ++k) {
    if (!isHex(s[i + k])) return -1;
    v = v * 16 + hexValue(s[i + k]);
  }
  return static_cast<long>(v);
}
}  // namespace

std::string DecodeString(std::string_view token) {
  // Strips the quotes; the token must hold at least the opening one.
  std::string_view s = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      auto [rune, width] = utf8::Decode(s.substr(i));
      // Width 1 marks a byte that does not decode, which is replaced. A kRuneError spelled out in
      // the text with more bytes is copied as it stands.
      if (rune == utf8::kRuneError && width == 1) {
        utf8::Append(out, utf8::kRuneError);
      } else {
        out.append(s.substr(i, width));
      }
      i += width;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long unit = escapeUnit(s, i);
        if (unit < 0) return out;  // not reachable for a valid token
        i += 6;
        char32_t rune = static_cast<char32_t>(unit);
        if (utf8::IsSurrogate(rune)) {
          long low = escapeUnit(s, i);
          if (rune < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          } else {
            rune = utf8::kRuneError;
          }
        }
        utf8::Append(out, rune);
        continue;
      }
      default: out += e; break;  // " \ /
    }
    i += 2;
  }
  return out;
}

std::string EncodeString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    switch (u) {
      // continue acts on the for loop, so bytes with a short escape skip the checks below the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; masking the lowest bit matches both.
      // JSON allows them raw, but older JavaScript treats them as line ends inside string
      // literals. Other bytes from 0x80 up, even invalid UTF-8, pass through unchanged.
      out += kHex[u & 0xf];
    } else if (u == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's own ++i accounts for the third byte.
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += '"';
  return out;
}

bool NameIs(std::string_view nameToken, std::string_view name) {
  std::string decoded = DecodeString(nameToken);
  if (decoded.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = decoded[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Looks only at the first byte after leading space, so it is meant for values already scanned.
// Blank text counts as Null, and a byte that starts no other kind counts as Number.
Kind KindOf(std::string_view value) {
  std::size_t i = skipSpace(value, 0);
  char c = i < value.size() ? value[i] : 'n';
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Accepts digits alone: a sign, fraction or exponent is refused, even in 1e3 or 2.0, while leading
// zeros pass.
Result<uint64_t> ParseUint64(std::string_view number) {
  if (number.empty()) return NewErr("empty number");
  uint64_t v = 0;
  for (char c : number) {
    if (!isDigit(c)) return NewErr("not an unsigned integer");
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, d = 5 passes and gives exactly UINT64_MAX, while d = 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return NewErr("out of range");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace quenta::core::json
