// Plain and wrapping errors, the sentinels, the Is walk, and the coded
// error record with its predefined values.
#include "core/error.h"

namespace quenta::core {

namespace {

// Builds immutable errors and walks their cause chains. The factories hand out shared pointers,
// and a wrapper owns its cause, so holding the outermost error keeps the whole chain alive. Is
// follows Unwrap inward and stops at the first link that is the target object or whose own Is
// accepts it. The coded record accepts an equal code, while plain and wrapping errors match by
// identity alone.
class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorValue {
 public:
  WrapError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

}  // namespace

Err NewErr(std::string text) { return std::make_shared<TextError>(std::move(text)); }

Err WrapErr(std::string text, Err cause) {
  return std::make_shared<WrapError>(std::move(text), std::move(cause));
}

std::string ErrText(const Err& err) { return err ? err->Message() : std::string(); }

bool Is(const Err& err, const ErrorValue& target) {
  // The raw pointer outlives the temporary that Unwrap returns because the wrapper still holds its
  // cause. A null err skips the loop and matches nothing.
  for (const ErrorValue* e = err.get(); e != nullptr; e = e->Unwrap().get()) {
    if (e == &target || e->Is(target)) return true;
  }
  return false;
}

const Err& ErrEOF = *new Err(NewErr("EOF"));
const Err& ErrUnexpectedEOF = *new Err(NewErr("unexpected EOF"));
const Err& ErrClosedPipe = *new Err(NewErr("io: read/write on closed pipe"));
const Err& ErrCanceled = *new Err(NewErr("context canceled"));
const Err& ErrDeadlineExceeded = *new Err(NewErr("context deadline exceeded"));

std::string Error::Message() const {
  std::string out = "[";
  out.append(std::to_string(Code)).append("] ").append(Desc);
  if (Err) {
    out += '\n';
    out += Err->Message();
  }
  return out;
}

bool Error::Is(const ErrorValue& target) const {
  const auto* other = dynamic_cast<const Error*>(&target);
  return other != nullptr && other->Code == Code;
}

std::shared_ptr<const Error> NewError(int code, std::string desc, core::Err err, bool isFatal) {
  return std::make_shared<const Error>(code, std::move(desc), std::move(err), isFatal);
}

// A cause held by errorType itself is not carried over; the shared record stays unchanged.
std::shared_ptr<const Error> NewEnumeratedError(const Error& errorType, core::Err childError) {
  return std::make_shared<const Error>(errorType.Code, errorType.Desc, std::move(childError),
                                       errorType.IsFatal);
}

// Shares code 400 with SameNameError, so Is treats the two as equivalent; only Desc tells them
// apart.
const Error& AssetWatermarked = *new Error(400, "This asset is watermarked", nullptr, false);
const Error& SameNameError = *new Error(400, "Multiple assets with the same name", nullptr, false);
const Error& DownloadURLError = *new Error(500, "Download URL unavailable", nullptr, false);
const Error& URLExpiredError = *new Error(600, "The URL is expired", nullptr, false);

}  // namespace quenta::core
