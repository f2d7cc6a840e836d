// Outbound JSON serialisation with the IPC escapes, and RFC 3339 times.
#include "core/json_util.h"

#include <cstdio>
#include <ctime>

#include "core/format.h"

namespace quenta::core {

namespace {
// Rewrites <, >, &, U+2028 and U+2029 as escapes. These bytes can only stand
// inside strings of serialised JSON, so a plain pass over the text is exact.
std::string escapeForLine(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so masking the lowest bit of the third
    // byte matches both. The length check comes first, so a sequence cut short at the end is
    // copied as it is.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
        static_cast<unsigned char>(dumped[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(dumped[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's own ++i steps over the third byte.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}
}  // namespace

std::string DumpJSON(const nlohmann::ordered_json& value) {
  // With ASCII-only output off, U+2028 and U+2029 leave dump as raw UTF-8, the form escapeForLine
  // looks for. The default error handler would throw on invalid UTF-8; this one substitutes
  // U+FFFD.
  return escapeForLine(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::json& value) {
  return escapeForLine(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. Half a
  // second before the epoch arrives as secs 0, frac -500000000 and becomes secs -1, frac
  // 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", trimmed to "005".
    // A nonzero frac guarantees a digit for the search to stop at.
    std::string digits = Sprintf("%09d", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive after the sign is taken, so that -12600 prints as -03:30 without a second minus
  // in the parts.
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Errorf("parsing time %q as RFC 3339: bad format", text); };
  // Accepts exactly len digits; a sign, a blank or the end of the text fails. Results are
  // therefore never negative.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  // The length test must stay ahead of the fixed-index reads, which rely on at least 19
  // characters.
  if (!num(0, 4, year) || text.size() < 19 || text[4] != '-' || !num(5, 2, mon) || text[7] != '-' ||
      !num(8, 2, day) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, hour) ||
      text[13] != ':' || !num(14, 2, min) || text[16] != ':' || !num(17, 2, sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  std::size_t i = 19;
  long long nanos = 0;
  if (i < text.size() && text[i] == '.') {
    std::size_t digits = 0;
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // nanos from overflowing.
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up: ".5" reads as 5 and is multiplied by ten eight times, giving
    // 500000000.
    for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' || !num(i + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != text.size()) return bad();
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm takes the fields as UTC, so the process's time zone plays no part. Subtracting the
  // offset turns 12:00+01:00 into 11:00 UTC.
  std::time_t utc = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::nanoseconds(nanos);
}

std::string IndentJSON(std::string_view valid, std::string_view unit) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0, end = valid.size();
  while (begin < end && isSpace(valid[begin])) ++begin;
  while (end > begin && isSpace(valid[end - 1])) --end;
  std::string out;
  out.reserve(valid.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false;
  bool openPending = false;  // after "{" or "[": the line break waits, so empty ones stay "{}" and "[]"
  auto newline = [&](int level) {
    out += '\n';
    for (int i = 0; i < level; ++i) out.append(unit);
  };
  for (const char c : valid.substr(begin, end - begin)) {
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
    // The first token inside a container triggers the delayed line break and the deeper level.
    // White space was skipped above, so "{ }" still comes out as "{}".
    if (openPending && c != '}' && c != ']') {
      openPending = false;
      newline(++depth);
    }
    switch (c) {
      case '{':
      case '[':
        openPending = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // A container still pending never raised depth, so only a filled one lowers it.
        if (openPending) {
          openPending = false;
        } else {
          newline(--depth);
        }
        out += c;
        break;
      case '"':
        inString = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  out.append(valid.substr(end));
  return out;
}

}  // namespace quenta::core
