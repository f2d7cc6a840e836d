// Tests of the message formatter: verbs, flags, widths in code points,
// misuse reports, quoting, duration text and error wrapping by Errorf.
#include "core/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenta::core {
namespace {

using namespace std::chrono_literals;

// One row: the format, what Sprintf made of it with the row's arguments, and
// the expected text. Rows are formatted when the table is built, inside the
// test, so global errors are already initialised.
struct Formatted {
  // Serves only to name the row when Check reports a mismatch.
  std::string fmt;
  std::string got;
};

// Formats at once and keeps just two strings, so rows with different argument types and counts fit
// in one vector.
template <class... A>
Formatted F(std::string_view fmt, const A&... args) {
  return {std::string(fmt), Sprintf(fmt, args...)};
}

struct Case {
  Formatted in;
  std::string want;
};

// Uses EXPECT, so a wrong row does not hide the rows after it.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.got, c.want) << "format: " << c.in.fmt;
  }
}

// A negative number in hex keeps its sign before the magnitude, so -255 gives -ff and not a two's
// complement pattern. With the space flag a text is dumped byte by byte, and adding # prefixes
// each byte: "hi" gives 0x68 0x69, against 0x6869 without the space. "%5%" drops its width and
// takes no argument, so the 1 is left over and reported as EXTRA.
TEST(FormatTest, Verbs) {
  const Err boom = NewErr("boom");
  // An empty Err is a legal argument for %v, which prints <nil>. With %s or %w it counts as a
  // mistake, as MistakesAreReportedInline shows.
  const Err none;
  const void* nullPtr = nullptr;
  Check({
      {F("%s", "abc"), "abc"},
      {F("%s|%s", std::string("owned"), std::string_view("view")), "owned|view"},
      {F("%s", boom), "boom"},
      {F("%d", -42), "-42"},
      {F("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {F("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {F("%d", static_cast<unsigned char>(200)), "200"},
      {F("%x", 255), "ff"},
      {F("%X", 255), "FF"},
      {F("%x", -255), "-ff"},
      {F("%#x", 255), "0xff"},
      {F("%o|%#o|%b", 8, 8, 5), "10|010|101"},
      {F("%x", "hi"), "6869"},
      {F("%X", "\xff\x01"), "FF01"},
      {F("% x", "hi"), "68 69"},
      {F("% #x", "hi"), "0x68 0x69"},
      {F("%#x", "hi"), "0x6869"},
      {F("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {F("%q", 'x'), "'x'"},
      {F("%q", U'\''), R"('\'')"},
      {F("%+q", "é"), R"("\u00e9")"},
      {F("%#q", "a\"b"), "`a\"b`"},
      {F("%#q", "a`b"), "\"a`b\""},
      {F("%v|%v|%v|%v", "txt", 42, true, false), "txt|42|true|false"},
      {F("%v", boom), "boom"},
      {F("%v", none), "<nil>"},
      {F("%v|%s", 1500ms, 90s), "1.5s|1m30s"},
      {F("%d", 2us), "2000"},
      {F("%w", boom), "boom"},
      {F("%c|%c|%c", U'é', 0x65E5, U'\U0001F600'), "é|日|\U0001F600"},
      {F("%c", -1), "\uFFFD"},
      {F("%v|%s", U'ß', 'a'), "ß|a"},
      {F("%U|%#U", 0x1F600, 0x263A), "U+1F600|U+263A '☺'"},
      {F("%t|%t", true, false), "true|false"},
      {F("%p|%v", nullPtr, nullPtr), "0x0|<nil>"},
      {F("100%%"), "100%"},
      {F("%5%", 1), "%%!(EXTRA int=1)"},
  });
}

// %v prints the shortest digits that read back as the same value, and turns to an exponent below
// 0.0001 and, in these rows, from 1e6 up. For %g the precision is the limit: 1234 has exponent 3,
// which reaches the precision of %.3g and gives 1.23e+03, while 100 has exponent 2 and stays
// plain. %.1f of 0.05 gives 0.1 because the nearest double lies slightly above 0.05.
TEST(FormatTest, Floats) {
  // Infinity carries its sign even without the + flag.
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {F("%v", 1.5), "1.5"},
      {F("%v", 0.1 + 0.2), "0.30000000000000004"},
      {F("%v", 2.5f), "2.5"},
      {F("%v", 0.0), "0"},
      {F("%v", -0.0), "-0"},
      {F("%v", 123456.0), "123456"},
      {F("%v", 1e6), "1e+06"},
      {F("%v", 1234567.0), "1.234567e+06"},
      {F("%v", 0.0001), "0.0001"},
      {F("%v", 0.00001), "1e-05"},
      {F("%v", 1e100), "1e+100"},
      {F("%v", 5e-324), "5e-324"},
      {F("%v|%v|%v", inf, -inf, std::nan("")), "+Inf|-Inf|NaN"},
      {F("%.1f", 3.14159), "3.1"},
      {F("%.1f", 0.05), "0.1"},
      {F("%f", 1.0), "1.000000"},
      {F("%.0f", 7.9), "8"},
      {F("%e", 1234.5678), "1.234568e+03"},
      {F("%.2e", 0.0), "0.00e+00"},
      {F("%E", 1e-10), "1.000000E-10"},
      {F("%g", 0.000012345), "1.2345e-05"},
      {F("%.3g", 1234.0), "1.23e+03"},
      {F("%.3g", 100.0), "100"},
      {F("%.2g", 100.0), "1e+02"},
      {F("%.3v", 3.14159), "3.14"},
      {F("%G", 1e-10), "1E-10"},
      {F("%f", inf), "+Inf"},
  });
}

// A precision on an integer is a minimum digit count and switches zero padding off, so %06.3d of 7
// gives three blanks and 007. Precision 0 with value 0 leaves no digits at all, only the padding.
// The width includes sign and prefix: %#08x of 255 is 0x plus six digits. The - flag overrides 0,
// and a negative * width means left alignment.
TEST(FormatTest, FlagsWidthPrecision) {
  // Not a digit string, so %05v pads it with a blank instead of a zero.
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {F("%5d|", 42), "   42|"},
      {F("%-5d|", 42), "42   |"},
      {F("%05d", -42), "-0042"},
      {F("%-05d|", 3), "3    |"},
      {F("%+d|%+d", 5, -5), "+5|-5"},
      {F("% d", 5), " 5"},
      {F("%.3d|%6.3d|%06.3d", 7, 7, 7), "007|   007|   007"},
      {F("%.0d|", 0), "|"},
      {F("%3.0d|", 0), "   |"},
      {F("%#08x", 255), "0x0000ff"},
      {F("%*d", 4, 7), "   7"},
      {F("%-*d|", 3, 7), "7  |"},
      {F("%*d|", -3, 7), "7  |"},
      {F("%.*f", 2, 3.14159), "3.14"},
      {F("%08.3f", -3.14159), "-003.142"},
      {F("%+08.2f", 3.14159), "+0003.14"},
      {F("%6.2f|%-8.2f|", 3.14159, -1.0), "  3.14|-1.00   |"},
      {F("% .2f|%+.1e", 1.0, 12345.0), " 1.00|+1.2e+04"},
      {F("%05v", inf), " +Inf"},
      // Widths and precisions on texts count code points, not bytes.
      {F("%-6s|", "é"), "é     |"},
      {F("%6s", "日本"), "    日本"},
      {F("%.2s", "héllo"), "hé"},
      {F("%.10s", "ab"), "ab"},
      {F("%.0s|", "abc"), "|"},
      {F("%-4c|", U'é'), "é   |"},
      {F("%.1q", "日本"), "\"日\""},
      // Zero padding is for numbers only.
      {F("%05s", "ab"), "   ab"},
      {F("%5t|%-6v|", true, false), " true|false |"},
      {F("%8v", 1500ms), "    1.5s"},
      {F("%8v|", NewErr("e")), "       e|"},
  });
}

// A wrong verb yields %!verb(type=value), and the width still applies to the value, hence the
// three blanks before ab. A bad * argument is used up: with "x" and 5, the "x" gives BADWIDTH and
// the 5 is then printed as if no width had been given. A negative * precision is an error, unlike
// a negative * width. Unused arguments are listed together at the end under EXTRA.
TEST(FormatTest, MistakesAreReportedInline) {
  // Has no type name to show, so reports print a bare <nil> in place of error=.
  const Err none;
  Check({
      {F("%d", "abc"), "%!d(string=abc)"},
      {F("%s", 5), "%!s(int=5)"},
      {F("%s", 5u), "%!s(uint=5)"},
      {F("%d", 1.5), "%!d(float64=1.5)"},
      {F("%x", 1.5), "%!x(float64=1.5)"},
      {F("%s", true), "%!s(bool=true)"},
      {F("%d", NewErr("boom")), "%!d(error=boom)"},
      {F("%t", 2s), "%!t(duration=2s)"},
      {F("%f", U'x'), "%!f(char=x)"},
      {F("%t", 1), "%!t(int=1)"},
      {F("%s", none), "%!s(<nil>)"},
      {F("%w", 5), "%!w(int=5)"},
      {F("%w", none), "%!w(<nil>)"},
      {F("%z", 5), "%!z(int=5)"},
      {F("%é", 5), "%!é(int=5)"},
      {F("%5d", "ab"), "%!d(string=   ab)"},
      {F("%d"), "%!d(MISSING)"},
      {F("%d %s", 1), "1 %!s(MISSING)"},
      {F("%s", "x", "y", 3), "x%!(EXTRA string=y, int=3)"},
      {F("", none, 1.5), "%!(EXTRA <nil>, float64=1.5)"},
      {F("50%"), "50%!(NOVERB)"},
      {F("%-5"), "%!(NOVERB)"},
      {F("%*d", "x", 5), "%!(BADWIDTH)5"},
      {F("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      {F("%.*d", -1, 5), "%!(BADPREC)5"},
      {F("%99999999d", 5), "%!(BADWIDTH)5"},
  });
}

TEST(FormatTest, Quote) {
  struct Row {
    std::string in;
    std::string want;
  };
  // The row with a NUL passes its length, since the literal would otherwise end at the first byte.
  // "\xff" and "a" are separate literals because a hex escape would swallow the a as another
  // digit.
  const std::vector<Row> rows = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\"\\'", R"("\"\\'")"},
      {"é日本\U0001F600", "\"é日本\U0001F600\""},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      // Bytes that are not valid UTF-8: stray, truncated, overlong, surrogate,
      // beyond the last code point.
      {"\xff" "a", R"("\xffa")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Code points that are not printable.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Quote(r.in), r.want) << "input bytes: " << r.in.size();
  }
}

// Below one second the largest fitting unit is used with a fraction, so 1500us gives 1.5ms, and
// nothing is rounded up: 999999999ns stays 999.999999ms. From one second on, the smaller units
// follow the largest even when they are zero, as in 2h0m0s.
TEST(DurationStringTest, Table) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Row {
    Duration in;
    std::string want;
  };
  // The last row is the smallest int64_t, whose magnitude does not fit in int64_t. Its text must
  // end in 808 where the maximum ends in 807.
  const std::vector<Row> rows = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1200ns, "1.2µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {100ms, "100ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {hours(2), "2h0m0s"},
      {3601s, "1h0m1s"},
      {hours(72) + minutes(3) + 500ms, "72h3m0.5s"},
      {hours(1) + 1ns, "1h0m0.000000001s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-hours(2) - 1s, "-2h0m1s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DurationString(r.in), r.want) << r.in.count() << "ns";
  }
}

// Errorf builds the text from all arguments but links one cause, which Is and Unwrap then follow.
TEST(ErrorfTest, FirstWrappedErrorBecomesTheCause) {
  const Err e = Errorf("open %s: %w", "f.bin", ErrEOF);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "open f.bin: EOF");
  EXPECT_TRUE(Is(e, ErrEOF));
  EXPECT_EQ(e->Unwrap(), ErrEOF);

  // Makes a chain of two links, outer to e to ErrEOF, so Is has to go past the direct cause.
  const Err outer = Errorf("retry: %w", e);
  EXPECT_TRUE(Is(outer, ErrEOF));
  EXPECT_EQ(outer->Message(), "retry: open f.bin: EOF");

  // Both texts appear, yet only the first %w is linked. That is why Is finds ErrCanceled but not
  // ErrEOF.
  const Err two = Errorf("%w then %w", ErrCanceled, ErrEOF);
  EXPECT_EQ(two->Message(), "context canceled then EOF");
  EXPECT_TRUE(Is(two, ErrCanceled));
  EXPECT_FALSE(Is(two, ErrEOF));
}

// The chain is the Errorf text, then the record with code 500, then ErrUnexpectedEOF. As must
// reach the record below the plain wrapper, and Is must match the record by its code as well as
// the error beneath it.
TEST(ErrorfTest, CodedErrorSeenByAsAndIs) {
  const Err e = Errorf("fetch: %w", NewEnumeratedError(DownloadURLError, ErrUnexpectedEOF));
  const Error* coded = As<Error>(e);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, 500);
  EXPECT_TRUE(Is(e, DownloadURLError));
  EXPECT_TRUE(Is(e, ErrUnexpectedEOF));
  EXPECT_FALSE(Is(e, URLExpiredError));
}

// Only %w with a non-null error links a cause. %v copies the text alone, and a misused %w leaves
// its report in the message, but the result is still a usable error.
TEST(ErrorfTest, NoCauseWithoutAWrappedError) {
  struct Row {
    Err err;
    std::string want;
  };
  const std::vector<Row> rows = {
      {Errorf("plain"), "plain"},
      {Errorf("%v", ErrEOF), "EOF"},
      {Errorf("x: %w", Err()), "x: %!w(<nil>)"},
      {Errorf("x: %w", "text"), "x: %!w(string=text)"},
  };
  for (const Row& r : rows) {
    // Stops here on null, as the following checks dereference the pointer.
    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(r.err->Message(), r.want);
    EXPECT_EQ(r.err->Unwrap(), nullptr) << r.want;
    EXPECT_FALSE(Is(r.err, ErrEOF)) << r.want;
  }
}

}  // namespace
}  // namespace quenta::core
