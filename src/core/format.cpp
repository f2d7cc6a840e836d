// The message formatter: parses printf-style formats, prints each argument by
// its verb with flags, widths (in code points) and precisions, reports misuse
// inline ("%!d(string=x)"), and renders durations and quoted texts.
#include "core/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

#include "core/utf8.h"

namespace quenta::core {

namespace {

using utf8::kRuneError;
// Turns a format and a list of typed arguments into text. Run copies the literal stretches, parses
// flags, width and precision into f_, and passes the argument to PrintArg, which picks a formatter
// by the value's alternative and the verb. The formatters build their text in full and end in Pad,
// which appends it to out_. Misuse does not fail the call; a marker goes into the output instead.
// The formatters share f_, which Run resets for each verb, so its contents must be settled before
// PrintArg is called. Quoting and durations build strings of their own and can be used without a
// printer.
constexpr char32_t kMaxRune = 0x10FFFF;
// Widths and precisions above this are refused, as in "%!(BADWIDTH)".
constexpr int64_t kMaxNum = 1000000;

// ---- UTF-8 ----------------------------------------------------------------

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed; an invalid byte decodes as kRuneError of size 1
  bool valid;
};

// Needs i below s.size(). A real U+FFFD in the text takes three bytes, so only kRuneError together
// with width 1 marks a bad byte; testing the rune alone would make a genuine U+FFFD look invalid.
Decoded DecodeRune(std::string_view s, std::size_t i) {
  const utf8::Decoded d = utf8::Decode(s.substr(i));
  return {d.rune, d.width, !(d.rune == kRuneError && d.width == 1)};
}

void AppendRune(std::string& out, char32_t r) { utf8::Append(out, r); }

std::size_t RuneCount(std::string_view s) { return utf8::Count(s); }

// The leading part of s holding at most n code points.
std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  // Moves by whole code points, so a cut does not split a sequence: with n = 2, "aéb" is cut after
  // byte 3. An invalid byte counts as one.
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

// ---- printable code points and quoting -------------------------------------

// Format characters and separators other than the ASCII space.
constexpr std::array<std::pair<char32_t, char32_t>, 24> kNotPrintable{{
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

// Whether r is shown as itself inside quotes: controls, format characters,
// separators (except the ASCII space), private use, noncharacters and the
// unassigned planes are not. Scattered unassigned code points are treated as
// printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                  // private use
  // The mask matches the last two code points of each plane, such as 0x1FFFE and 0x1FFFF.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0x40000 && r < 0xE0000) return false;                 // unassigned planes
  if (r >= 0xE0000 && !(r >= 0xE0100 && r <= 0xE01EF)) {
    // Plane 14 holds only tags (format characters) and variation selectors;
    // planes 15 and 16 are private use.
    return false;
  }
  // The early break relies on the table being sorted. For 0x00B0 the scan passes the first two
  // entries and stops at 0x0600, so a range added out of order could be missed.
  for (const auto& [lo, hi] : kNotPrintable) {
    if (r < lo) break;
    if (r <= hi) return false;
  }
  return true;
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// raw must start at the first byte of r, since the printable case copies size bytes from it and
// the invalid case reads its first byte. The order of the checks matters: a bad byte arrives with
// r as kRuneError, which counts as printable, and the quote and backslash are printable too, so
// all three must be caught before the plain copy.
void AppendEscapedRune(std::string& out, char32_t r, std::size_t size, bool valid, char quote,
                       bool asciiOnly, std::string_view raw) {
  if (!valid) {
    // Each byte that is not part of valid UTF-8 is shown as \xNN.
    const auto b = static_cast<unsigned char>(raw[0]);
    out += "\\x";
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
    return;
  }
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x7F && IsPrint(r)) : IsPrint(r)) {
    out.append(raw.substr(0, size));
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  int digits = 0;
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    digits = 2;
  } else if (r < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
    digits = 8;
  }
  // Emits the highest nibble first and keeps leading zeros, because each escape form has a fixed
  // length: 0xE9 with four digits uses shifts 12, 8, 4 and 0, giving 00e9.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out += quote;
  // Advances by the bytes consumed, so a broken sequence is escaped one byte at a time and
  // decoding resumes at the very next byte.
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    AppendEscapedRune(out, d.rune, d.size, d.valid, quote, asciiOnly, s.substr(i));
    i += d.size;
  }
  out += quote;
}

void AppendQuotedRune(std::string& out, char32_t r, bool asciiOnly) {
  // Surrogates and values above kMaxRune have no UTF-8 encoding, so they are shown as U+FFFD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string enc;
  AppendRune(enc, r);
  out += '\'';
  AppendEscapedRune(out, r, enc.size(), true, '\'', asciiOnly, enc);
  out += '\'';
}

// A text can be shown between backquotes when it is valid UTF-8 without
// backquotes, byte order marks or control characters other than tab.
bool CanBackquote(std::string_view s) {
  // Nothing can be escaped between backquotes, so a single unfit code point sends FmtText back to
  // the double-quoted form.
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    if (!d.valid) return false;
    if (d.rune == '`' || d.rune == 0xFEFF) return false;
    if (d.rune < 0x20 ? d.rune != '\t' : d.rune == 0x7F) return false;
    i += d.size;
  }
  return true;
}

// ---- the printer -----------------------------------------------------------

struct Flags {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool widPresent = false;
  bool precPresent = false;
  // Neither number is negative by the time a formatter runs: Run turns a negative '*' width into
  // the minus flag and refuses a negative precision. The casts to std::size_t depend on this.
  int wid = 0;
  int prec = 0;
};

// The numbers are positions in the FmtArg::Value variant and must stay in step with the switch in
// PrintArg. The default covers the empty alternative, which callers print as "<nil>" before asking
// for a name.
const char* KindName(const FmtArg::Value& v) {
  switch (v.index()) {
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    case 4: return "bool";
    case 5: return "string";
    case 6: return "error";
    case 7: return "duration";
    case 8: return "char";
    case 9: return "pointer";
    default: return "";
  }
}

// Covers an empty value and a null error. A null pointer argument is not nil here; FmtPointer
// deals with it, so that it can still be printed as a number.
bool IsNil(const FmtArg::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  if (const Err* e = std::get_if<Err>(&v)) return *e == nullptr;
  return false;
}

// One printer serves one message: out_ grows across the whole format, while f_ describes only the
// verb in progress.
class Printer {
 public:
  explicit Printer(bool wrapErrs) : wrapErrs_(wrapErrs) {}

  void Run(std::string_view fmt, std::initializer_list<FmtArg> list);

  std::string& Out() { return out_; }
  const Err& Wrapped() const { return wrapped_; }

 private:
  void Pad(std::string_view s);
  void WritePadding(std::size_t n, char c) { out_.append(n, c); }

  void PrintArg(const FmtArg::Value& v, char32_t verb);
  void BadVerb(const FmtArg::Value& v, char32_t verb);

  void FmtText(std::string_view s, char32_t verb);
  void FmtHexText(std::string_view s, bool upper);
  void FmtInteger(uint64_t u, bool negative, char32_t verb);
  void FmtIntegerBase(uint64_t u, bool negative, int base, bool upper);
  void FmtChar(char32_t r);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double v, char32_t verb);
  void FmtPointer(const void* p, char32_t verb);

  // When false, %w still prints its error but the error is not kept.
  bool wrapErrs_;
  // The first non-null error printed with %w; later ones are printed without replacing it.
  Err wrapped_;
  bool haveWrapped_ = false;
  Flags f_;
  std::string out_;
};

// Measures the width in code points, so "é" with width 3 gets two spaces. The fill is spaces even
// when the zero flag is set; FmtIntegerBase and FmtFloat insert their zeros before calling this.
// Text wider than the width is not cut.
void Printer::Pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    out_.append(s);
    return;
  }
  const std::size_t n = RuneCount(s);
  const std::size_t wid = static_cast<std::size_t>(f_.wid);
  const std::size_t fill = n < wid ? wid - n : 0;
  if (f_.minus) {
    out_.append(s);
    WritePadding(fill, ' ');
  } else {
    WritePadding(fill, ' ');
    out_.append(s);
  }
}

void Printer::FmtText(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
      Pad(f_.precPresent ? TruncateRunes(s, static_cast<std::size_t>(f_.prec)) : s);
      return;
    case 'x':
    case 'X':
      FmtHexText(s, verb == 'X');
      return;
    case 'q': {
      // Cuts before quoting, so the precision counts source code points and not quotes or escapes:
      // %.2q of "abc" gives "ab" with its quotes. The plus flag asks for ASCII-only output.
      if (f_.precPresent) s = TruncateRunes(s, static_cast<std::size_t>(f_.prec));
      std::string q;
      if (f_.sharp && CanBackquote(s)) {
        q.reserve(s.size() + 2);
        q += '`';
        q.append(s);
        q += '`';
      } else {
        AppendQuoted(q, s, '"', f_.plus);
      }
      Pad(q);
      return;
    }
    default:
      return;  // callers only pass the verbs above
  }
}

// Here the precision limits bytes, not code points as in %s. For "hi", %x gives 6869, "% x" gives
// 68 69, %#x gives 0x6869 with one prefix, and "%# x" gives 0x68 0x69 with a prefix on each byte.
void Printer::FmtHexText(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::size_t length = s.size();
  if (f_.precPresent && static_cast<std::size_t>(f_.prec) < length) {
    length = static_cast<std::size_t>(f_.prec);
  }
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.sharp && (i == 0 || f_.space)) {
      if (i > 0) hex += ' ';
      hex += '0';
      hex += upper ? 'X' : 'x';
    } else if (f_.space && i > 0) {
      hex += ' ';
    }
    const auto b = static_cast<unsigned char>(s[i]);
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  Pad(hex);
}

// Takes the magnitude and the sign apart, so the lowest int64_t needs no special case. The digits
// are collected in body from lowest to highest, which means that appending '0' to body adds a
// leading zero; the text is turned round only at the end.
void Printer::FmtIntegerBase(uint64_t u, bool negative, int base, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string body;
  if (f_.precPresent && f_.prec == 0 && u == 0) {
    // An explicit zero precision prints nothing for zero, but still pads.
    Pad("");
    return;
  }
  do {
    body += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  if (f_.precPresent) {
    while (body.size() < static_cast<std::size_t>(f_.prec)) body += '0';
  }
  std::string prefix;
  // The sign goes in first so that it stands before the base prefix: -255 with %#x gives -0xff.
  if (negative) {
    prefix += '-';
  } else if (f_.plus) {
    prefix += '+';
  } else if (f_.space) {
    prefix += ' ';
  }
  if (f_.sharp) {
    switch (base) {
      case 16: prefix += upper ? "0X" : "0x"; break;
      case 2: prefix += "0b"; break;
      case 8:
        // The last character of body is the leading digit. Octal 8 is held as "01" and becomes
        // 010, while a zero, or a number already led by a zero from the precision, gets no second
        // one.
        if (body.back() != '0') body += '0';
        break;
      default: break;
    }
  }
  // Zero padding goes between the sign or prefix and the digits; an explicit
  // precision turns it off.
  if (f_.zero && f_.widPresent && !f_.minus && !f_.precPresent) {
    // For 42 with %+05d, the prefix "+" and two digits fill 3 of 5 places, so two zeros are added
    // and the text is +0042. Pad then finds nothing left to fill.
    const std::size_t wid = static_cast<std::size_t>(f_.wid);
    while (prefix.size() + body.size() < wid) body += '0';
  }
  std::string text = std::move(prefix);
  text.append(body.rbegin(), body.rend());
  Pad(text);
}

void Printer::FmtChar(char32_t r) {
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

// Pads to at least four digits, and a larger precision raises that minimum: 0x41 gives U+0041, and
// with the sharp flag U+0041 'A'. A value above kMaxRune is still printed as a number but gets no
// character after it.
void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  std::string hex;
  uint64_t v = u;
  do {
    hex += kUpperHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  std::size_t minDigits = 4;
  if (f_.precPresent && static_cast<std::size_t>(f_.prec) > minDigits) {
    minDigits = static_cast<std::size_t>(f_.prec);
  }
  while (hex.size() < minDigits) hex += '0';
  s.append(hex.rbegin(), hex.rend());
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  Pad(s);
}

// A negative or too large number is no code point, so %c and %q show U+FFFD for it, as %U does for
// a negative one.
void Printer::FmtInteger(uint64_t u, bool negative, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd': FmtIntegerBase(u, negative, 10, false); return;
    case 'x': FmtIntegerBase(u, negative, 16, false); return;
    case 'X': FmtIntegerBase(u, negative, 16, true); return;
    case 'o': FmtIntegerBase(u, negative, 8, false); return;
    case 'b': FmtIntegerBase(u, negative, 2, false); return;
    case 'c': FmtChar(negative || u > kMaxRune ? kRuneError : static_cast<char32_t>(u)); return;
    case 'q': {
      std::string q;
      AppendQuotedRune(q, negative || u > kMaxRune ? kRuneError : static_cast<char32_t>(u),
                       f_.plus);
      Pad(q);
      return;
    }
    case 'U': FmtUnicode(negative ? kRuneError : u); return;
    default: return;  // callers only pass the verbs above
  }
}

// Splits a finite, non-negative double printed by to_chars in scientific
// form into its significant digits and decimal exponent.
void SplitScientific(std::string_view sci, std::string& digits, int& exp) {
  const std::size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exp = 0;
  std::string_view es = sci.substr(e + 1);
  const bool neg = !es.empty() && es.front() == '-';
  // std::from_chars does not accept a leading plus, so the sign is taken off first and applied
  // afterwards.
  if (!es.empty() && (es.front() == '+' || es.front() == '-')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) exp = -exp;
}

void AppendExponent(std::string& out, int exp, bool upper) {
  out += upper ? 'E' : 'e';
  out += exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

// %g: the digits d (no trailing zeros) with decimal exponent exp, as fixed
// or scientific notation; eprec decides which.
std::string GeneralForm(const std::string& d, int exp, int eprec, bool upper) {
  std::string out;
  if (exp < -4 || exp >= eprec) {
    out += d[0];
    if (d.size() > 1) {
      out += '.';
      out.append(d, 1);
    }
    AppendExponent(out, exp, upper);
    return out;
  }
  if (exp < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += d;
    return out;
  }
  const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
  if (d.size() <= intDigits) {
    out = d;
    out.append(intDigits - d.size(), '0');
  } else {
    out = d.substr(0, intDigits);
    out += '.';
    out.append(d, intDigits);
  }
  return out;
}

std::string ToChars(double a, std::chars_format fmt, std::optional<int> prec) {
  // The largest double has 309 digits before the point in fixed form, so 400 bytes plus the
  // requested decimals leave room for the point and an exponent.
  std::string buf(static_cast<std::size_t>(400 + (prec ? *prec : 0)), '\0');
  const auto r = prec ? std::to_chars(buf.data(), buf.data() + buf.size(), a, fmt, *prec)
                      : std::to_chars(buf.data(), buf.data() + buf.size(), a, fmt);
  buf.resize(r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - buf.data()) : 0);
  return buf;
}

void Printer::FmtFloat(double v, char32_t verb) {
  const bool upper = verb == 'E' || verb == 'G';
  // signbit also detects negative zero, which is printed as -0; a comparison with 0 would miss it.
  const bool negative = std::signbit(v);
  std::string num;  // without the sign
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = "Inf";
  } else {
    const double a = std::fabs(v);
    switch (verb) {
      case 'f':
      case 'F':
        num = ToChars(a, std::chars_format::fixed, f_.precPresent ? f_.prec : 6);
        break;
      case 'e':
      case 'E':
        num = ToChars(a, std::chars_format::scientific, f_.precPresent ? f_.prec : 6);
        if (upper) {
          for (char& c : num) {
            if (c == 'e') c = 'E';
          }
        }
        break;
      default: {  // v, g, G
        std::string digits;
        int exp = 0;
        // With no precision given, the digits are the shortest exact ones, but the switch to
        // scientific form still happens at exponent 6.
        int eprec = 6;
        if (f_.precPresent) {
          // In %g the precision counts all significant digits, while to_chars counts those after
          // the point, hence p - 1, and a precision of 0 is raised to 1. For 1234.5 with %.3g the
          // digits are "123" with exp 3, which reaches eprec 3 and gives 1.23e+03. Trailing zeros
          // are then dropped, but one digit is kept for the value zero, because GeneralForm reads
          // d[0].
          const int p = f_.prec == 0 ? 1 : f_.prec;
          SplitScientific(ToChars(a, std::chars_format::scientific, p - 1), digits, exp);
          while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
          eprec = p;
          const int nd = static_cast<int>(digits.size());
          if (eprec > nd && nd >= exp + 1) eprec = nd;
        } else {
          // The shortest digits that read back as the same double.
          SplitScientific(ToChars(a, std::chars_format::scientific, std::nullopt), digits, exp);
        }
        num = GeneralForm(digits, exp, eprec, upper);
        break;
      }
    }
  }
  char sign = 0;
  // A NaN may carry a sign bit, but it has no meaning to show; only the plus or space flag puts
  // something before NaN.
  if (negative && !std::isnan(v)) {
    sign = '-';
  } else if (f_.plus) {
    sign = '+';
  } else if (f_.space) {
    sign = ' ';
  } else if (std::isinf(v)) {
    sign = '+';  // infinities always show their sign
  }
  std::string text;
  if (sign != 0) text += sign;
  // Zeros go between sign and number: -3.14159 with %08.2f has "-" and "3.14", 5 of 8 places, and
  // becomes -0003.14. Infinities and NaN are left out and get spaces from Pad.
  if (f_.zero && f_.widPresent && !f_.minus && std::isfinite(v)) {
    const std::size_t wid = static_cast<std::size_t>(f_.wid);
    if (text.size() + num.size() < wid) text.append(wid - text.size() - num.size(), '0');
  }
  text += num;
  Pad(text);
}

void Printer::FmtPointer(const void* p, char32_t verb) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb) {
    case 'v':
      if (p == nullptr) {
        Pad("<nil>");
        return;
      }
      [[fallthrough]];
    case 'p': {
      // Forces the 0x prefix and removes any sign, then restores the flags for the rest of the
      // verb. Width and precision still apply. A null pointer prints as <nil> with %v but as 0x0
      // with %p.
      const Flags saved = f_;
      f_.sharp = true;
      f_.plus = f_.space = false;
      FmtIntegerBase(u, false, 16, false);
      f_ = saved;
      return;
    }
    default:
      FmtInteger(u, false, verb);
      return;
  }
}

// Prints the value again with 'v', which PrintArg accepts for every kind, so the two functions
// calling each other ends after one step. The flags stay in force inside the parentheses: %5d
// given "x" yields %!d(string=    x).
void Printer::BadVerb(const FmtArg::Value& v, char32_t verb) {
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (IsNil(v)) {
    out_ += "<nil>";
  } else {
    out_ += KindName(v);
    out_ += '=';
    PrintArg(v, 'v');
  }
  out_ += ')';
}

// A case returns once the verb suits the kind; a break leads to BadVerb at the end. A verb added
// to a case must also be known to the formatter it calls, since FmtText and FmtInteger print
// nothing for a verb they do not know.
void Printer::PrintArg(const FmtArg::Value& v, char32_t verb) {
  if (IsNil(v)) {
    if (verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(v, verb);
    }
    return;
  }
  switch (v.index()) {
    case 1: {  // int64_t
      const int64_t i = std::get<int64_t>(v);
      // Negating in unsigned arithmetic keeps the lowest int64_t defined; its magnitude of 2^63
      // does not fit in int64_t.
      const uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b': case 'c': case 'q': case 'U':
          FmtInteger(mag, i < 0, verb);
          return;
        default: break;
      }
      break;
    }
    case 2:  // uint64_t
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b': case 'c': case 'q': case 'U':
          FmtInteger(std::get<uint64_t>(v), false, verb);
          return;
        default: break;
      }
      break;
    case 3:  // double
      switch (verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          FmtFloat(std::get<double>(v), verb);
          return;
        default: break;
      }
      break;
    case 4:  // bool
      if (verb == 't' || verb == 'v') {
        Pad(std::get<bool>(v) ? "true" : "false");
        return;
      }
      break;
    case 5:  // string_view
      switch (verb) {
        case 'v': case 's': case 'x': case 'X': case 'q':
          FmtText(std::get<std::string_view>(v), verb);
          return;
        default: break;
      }
      break;
    case 6:  // Err (not null)
      switch (verb) {
        case 'v': case 's': case 'x': case 'X': case 'q':
          FmtText(std::get<Err>(v)->Message(), verb);
          return;
        default: break;
      }
      break;
    case 7: {  // Duration
      const Duration d = std::get<Duration>(v);
      // The text verbs show the readable form, such as 1.5s, while the number verbs show the raw
      // count. So %x prints the count in hexadecimal, not the bytes of the text as it does for
      // strings.
      switch (verb) {
        case 'v': case 's': case 'q':
          FmtText(DurationString(d), verb);
          return;
        case 'd': case 'x': case 'X': case 'o': case 'b': {
          const int64_t i = d.count();
          FmtInteger(i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), i < 0, verb);
          return;
        }
        default: break;
      }
      break;
    }
    case 8: {  // char32_t
      const char32_t r = std::get<char32_t>(v);
      switch (verb) {
        case 'v': case 's': case 'c':
          FmtChar(r);
          return;
        case 'd': case 'x': case 'X': case 'o': case 'b': case 'q': case 'U':
          FmtInteger(r, false, verb);
          return;
        default: break;
      }
      break;
    }
    case 9:  // const void*
      switch (verb) {
        case 'v': case 'p': case 'd': case 'x': case 'X':
          FmtPointer(std::get<const void*>(v), verb);
          return;
        default: break;
      }
      break;
    default: break;
  }
  BadVerb(v, verb);
}

// Reads a width or precision from the argument at argNum ('*').
std::optional<int> IntFromArg(const FmtArg* args, std::size_t n, std::size_t& argNum) {
  if (argNum >= n) return std::nullopt;
  // The argument is used up even when it does not fit, so later verbs keep their own arguments:
  // "%*d" with "x" and 5 gives %!(BADWIDTH)5. Negative values are returned, and Run decides what
  // they mean.
  const FmtArg::Value& v = args[argNum++].value();
  if (const auto* i = std::get_if<int64_t>(&v); i != nullptr && *i >= -kMaxNum && *i <= kMaxNum) {
    return static_cast<int>(*i);
  }
  if (const auto* u = std::get_if<uint64_t>(&v); u != nullptr && *u <= kMaxNum) {
    return static_cast<int>(*u);
  }
  return std::nullopt;
}

// Parses decimal digits at fmt[i]; nullopt when there are none or too many.
std::optional<int> ParseNum(std::string_view fmt, std::size_t& i, bool& any) {
  int64_t num = 0;
  bool tooLarge = false;
  any = false;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    any = true;
    // Stops adding up once the limit is passed, so num cannot overflow, but keeps consuming digits
    // so that the verb after them is still found. any tells a number that is too large from a
    // missing one.
    if (!tooLarge) {
      num = num * 10 + (fmt[i] - '0');
      if (num > kMaxNum) tooLarge = true;
    }
    ++i;
  }
  if (!any || tooLarge) return std::nullopt;
  return static_cast<int>(num);
}

// Takes arguments strictly in order through argNum, which '*' widths and precisions advance as
// well. Flags, width, precision and verb must be parsed in this order; i stands just past the part
// already read, so each stage starts where the last one ended.
void Printer::Run(std::string_view fmt, std::initializer_list<FmtArg> list) {
  const FmtArg* args = list.begin();
  const std::size_t n = list.size();
  std::size_t argNum = 0;
  const std::size_t end = fmt.size();
  for (std::size_t i = 0; i < end;) {
    const std::size_t lit = fmt.find('%', i);
    if (lit == std::string_view::npos) {
      out_.append(fmt.substr(i));
      break;
    }
    out_.append(fmt.substr(i, lit - i));
    i = lit + 1;

    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = fmt[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Holds in either order of the two flags: a minus seen first blocks the zero, and a minus
        // seen later clears it. Zeros added on the right would change the number.
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    // Width.
    if (i < end && fmt[i] == '*') {
      ++i;
      const std::optional<int> w = IntFromArg(args, n, argNum);
      if (!w) {
        out_ += "%!(BADWIDTH)";
      } else {
        f_.widPresent = true;
        f_.wid = *w;
        // A negative width from an argument means left alignment: -5 acts like %-5d. The limit in
        // IntFromArg keeps the negation within int.
        if (f_.wid < 0) {
          f_.minus = true;
          f_.zero = false;
          f_.wid = -f_.wid;
        }
      }
    } else {
      // A leading 0 was already taken as a flag, so %05d arrives here with only the 5.
      bool any = false;
      const std::optional<int> w = ParseNum(fmt, i, any);
      if (w) {
        f_.widPresent = true;
        f_.wid = *w;
      } else if (any) {
        out_ += "%!(BADWIDTH)";
      }
    }

    // Precision.
    if (i < end && fmt[i] == '.') {
      ++i;
      if (i < end && fmt[i] == '*') {
        ++i;
        const std::optional<int> p = IntFromArg(args, n, argNum);
        if (!p || *p < 0) {
          out_ += "%!(BADPREC)";
        } else {
          f_.precPresent = true;
          f_.prec = *p;
        }
      } else {
        bool any = false;
        const std::optional<int> p = ParseNum(fmt, i, any);
        if (!any) {
          f_.precPresent = true;  // "%.f" means precision zero
          f_.prec = 0;
        } else if (!p) {
          out_ += "%!(BADPREC)";
        } else {
          f_.precPresent = true;
          f_.prec = *p;
        }
      }
    }

    // The format ended inside a directive, as in "100%", which gives 100%!(NOVERB). This check
    // also keeps DecodeRune within the text.
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    // Decodes a full code point, so that a verb outside ASCII appears whole in the error marker.
    const Decoded d = DecodeRune(fmt, i);
    char32_t verb = d.rune;
    i += d.size;

    if (verb == '%') {
      out_ += '%';  // takes no argument and ignores width and precision
      continue;
    }
    // Checked after the '%' case because "%%" takes no argument and must work with an empty or
    // used-up list.
    if (argNum >= n) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    const FmtArg::Value& arg = args[argNum++].value();
    if (verb == 'v') {
      // %+v and %#v print the plain default form.
      f_.plus = false;
      f_.sharp = false;
    }
    // %w accepts only a non-null error; a number 5 gives %!w(int=5) and a null error gives
    // %!w(<nil>). A valid one is printed as %v would print it, whether or not it is kept for
    // wrapping.
    if (verb == 'w') {
      const Err* e = std::get_if<Err>(&arg);
      if (e == nullptr || *e == nullptr) {
        BadVerb(arg, verb);
        continue;
      }
      if (wrapErrs_ && !haveWrapped_) {
        wrapped_ = *e;
        haveWrapped_ = true;
      }
      verb = 'v';
      f_.plus = false;
      f_.sharp = false;
    }
    PrintArg(arg, verb);
  }

  if (argNum < n) {
    // Clears the last verb's flags so that its width does not reach the leftovers: "%5d" with 1
    // and 2 gives "    1%!(EXTRA int=2)".
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = argNum; k < n; ++k) {
      if (k > argNum) out_ += ", ";
      const FmtArg::Value& arg = args[k].value();
      if (IsNil(arg)) {
        out_ += "<nil>";
      } else {
        out_ += KindName(arg);
        out_ += '=';
        PrintArg(arg, 'v');
      }
    }
    out_ += ')';
  }
}

// Appends the fraction of v / 10^prec (".25"), dropping trailing zeros and
// the point itself when the fraction is zero; returns v / 10^prec.
uint64_t AppendFracReversed(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int k = 0; k < prec; ++k) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) rev += digit;
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void AppendIntReversed(std::string& rev, uint64_t v) {
  // Runs at least once, so zero gives "0", as the seconds in 1m0s need.
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

}  // namespace

// Builds the text backwards, units included, because division yields the lowest digits first. A
// count of 1500 falls in the microsecond range and gives 1.5µs; 3661 whole seconds give 1h1m1s.
std::string DurationString(Duration d) {
  const int64_t count = d.count();
  // Without this, zero would take the nanosecond path and print as 0ns.
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Unsigned negation also covers the lowest count, whose magnitude does not fit in int64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string rev;  // built from the end
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    // Below one second: the largest unit that fits, with a fraction.
    int prec = 0;
    rev += 's';
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = AppendFracReversed(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev += 's';
    // Nine decimal places turn nanoseconds into seconds; from here on u counts whole seconds, then
    // minutes, then hours.
    u = AppendFracReversed(rev, u, 9);
    AppendIntReversed(rev, u % 60);  // seconds
    u /= 60;
    // A larger unit appears only when it is not zero, but the smaller ones below it are kept: one
    // hour prints as 1h0m0s. Hours are not split into days.
    if (u > 0) {
      rev += 'm';
      AppendIntReversed(rev, u % 60);  // minutes
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendIntReversed(rev, u);  // hours
      }
    }
  }
  if (negative) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// Runs with wrapping off, so %w prints its error without keeping it. The printer is local, which
// makes moving its text out harmless.
std::string FormatArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  Printer p(false);
  p.Run(fmt, args);
  return std::move(p.Out());
}

Err ErrorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  Printer p(true);
  p.Run(fmt, args);
  // Without a valid %w the result is a plain error with no cause, and an Is walk ends at it.
  if (p.Wrapped()) return WrapErr(std::move(p.Out()), p.Wrapped());
  return NewErr(std::move(p.Out()));
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, '"', false);
  return out;
}

}  // namespace quenta::core
