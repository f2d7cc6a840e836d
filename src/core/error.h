// Error values: the base of every error, cause chains with Is/As walks, the
// sentinel errors shared across subsystems, and the coded error record of the
// service connection (Desc, Err, Code, IsFatal) with its predefined values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quenta::core {

// ErrorValue is what every error is. Errors are immutable once created and
// shared by pointer; a null Err means success.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text, the cause's text included where the error shows it.
  virtual std::string Message() const = 0;
  // The wrapped cause, or null.
  virtual std::shared_ptr<const ErrorValue> Unwrap() const { return nullptr; }
  // An error may declare itself equivalent to a target (beyond identity).
  virtual bool Is(const ErrorValue& /*target*/) const { return false; }
};

using Err = std::shared_ptr<const ErrorValue>;

// A plain error with a fixed text and no cause.
Err NewErr(std::string text);

// An error with its own text that wraps a cause (kept for Is/As walks).
Err WrapErr(std::string text, Err cause);

// The error's text, or the empty text for success.
std::string ErrText(const Err& err);

// True when err or any error it wraps is target (same object) or declares
// itself equivalent to target.
bool Is(const Err& err, const ErrorValue& target);
inline bool Is(const Err& err, const Err& target) { return target && Is(err, *target); }

// The first error in err's chain of type T, or null.
// Causes are owned by their wrappers, so the result lives as long as err.
template <class T>
const T* As(const Err& err) {
  for (const ErrorValue* e = err.get(); e != nullptr; e = e->Unwrap().get()) {
    if (auto* hit = dynamic_cast<const T*>(e)) return hit;
  }
  return nullptr;
}

// Sentinels. Never destroyed: tasks may still use them while the process exits.
extern const Err& ErrEOF;               // "EOF": the end of a stream
extern const Err& ErrUnexpectedEOF;     // "unexpected EOF": a stream ended too early
extern const Err& ErrClosedPipe;        // "io: read/write on closed pipe"
extern const Err& ErrCanceled;          // "context canceled"
extern const Err& ErrDeadlineExceeded;  // "context deadline exceeded"

// Error is the coded failure record of the service connection and the
// transfer engine. Its text is "[Code] Desc", followed by a line feed and the
// cause's text when a cause is attached. Two records are equivalent (Is)
// exactly when their codes are equal.
class Error final : public ErrorValue {
 public:
  std::string Desc;
  core::Err Err;
  int Code = 0;
  bool IsFatal = false;

  Error() = default;
  Error(int code, std::string desc, core::Err err, bool isFatal)
      : Desc(std::move(desc)), Err(std::move(err)), Code(code), IsFatal(isFatal) {}

  std::string Message() const override;
  std::shared_ptr<const ErrorValue> Unwrap() const override { return Err; }
  bool Is(const ErrorValue& target) const override;
};

std::shared_ptr<const Error> NewError(int code, std::string desc, Err err, bool isFatal);
// A copy of a predefined record (Desc, Code, IsFatal) with childError as cause.
std::shared_ptr<const Error> NewEnumeratedError(const Error& errorType, Err childError);

// Predefined records (never destroyed, like the sentinels).
extern const Error& AssetWatermarked;  // 400 "This asset is watermarked"
extern const Error& SameNameError;     // 400 "Multiple assets with the same name"
extern const Error& DownloadURLError;  // 500 "Download URL unavailable"
extern const Error& URLExpiredError;   // 600 "The URL is expired"

}  // namespace quenta::core
