// printf-style formatting of the system's messages: the verbs %s %d %x %X %q
// %v %w %c %f %% with flags, widths and precisions. Widths count code points,
// not bytes. %v of a Duration prints its compact text form (2s, 1m30s, 1.5ms).
// Errorf keeps the argument of %w as the returned error's cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error.h"

namespace quenta::core {

using Duration = std::chrono::nanoseconds;

// The text form of a duration: "0s", "1.5s", "1m30s", "2h0m0s", "500ms",
// "1.2µs", "100ns"; negative durations start with "-".
std::string DurationString(Duration d);

// One formatting argument. Built implicitly from integers, floating-point
// numbers, booleans, texts, errors, durations and characters (char32_t).
class FmtArg {
 public:
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string_view,
                             Err, Duration, char32_t, const void*>;

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, bool>)
  FmtArg(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char32_t>)
  FmtArg(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  FmtArg(double v) : v_(v) {}                  // NOLINT
  FmtArg(float v) : v_(static_cast<double>(v)) {}  // NOLINT
  FmtArg(bool v) : v_(v) {}                    // NOLINT
  FmtArg(char32_t v) : v_(v) {}                // NOLINT
  FmtArg(char v) : v_(static_cast<char32_t>(static_cast<unsigned char>(v))) {}  // NOLINT
  FmtArg(const char* v) : v_(std::string_view(v == nullptr ? "" : v)) {}      // NOLINT
  FmtArg(std::string_view v) : v_(v) {}        // NOLINT
  FmtArg(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT
  FmtArg(const Err& v) : v_(v) {}              // NOLINT
  template <class E>
    requires std::is_base_of_v<ErrorValue, E>
  FmtArg(const std::shared_ptr<const E>& v) : v_(Err(v)) {}  // NOLINT
  template <class E>
    requires std::is_base_of_v<ErrorValue, E>
  FmtArg(const std::shared_ptr<E>& v) : v_(Err(v)) {}  // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  FmtArg(const void* p) : v_(p) {}  // NOLINT: %p / %v of a pointer

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats fmt with the arguments. A verb that does not fit its argument
// prints "%!verb(kind=value)"; a missing argument "%!verb(MISSING)"; extra
// arguments append "%!(EXTRA kind=value, ...)".
std::string FormatArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, {FmtArg(args)...});
}

// An error whose text is the formatted message; the argument of the first %w
// (an error) becomes its cause, so Is and As see through it.
Err ErrorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
Err Errorf(std::string_view fmt, const A&... args) {
  return ErrorfArgs(fmt, {FmtArg(args)...});
}

// The text in double quotes with escapes (\", \\, \n, \t, \xNN for bytes
// that are not valid UTF-8, \uNNNN for non-printable code points).
std::string Quote(std::string_view text);

}  // namespace quenta::core
