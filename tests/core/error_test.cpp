// Error values: texts, cause chains, and the coded record's equivalence by code.
#include "core/error.h"

#include <gtest/gtest.h>

namespace quenta::core {
namespace {

TEST(ErrorRecordTest, TextShowsCodeDescriptionAndCause) {
  EXPECT_EQ(NewError(100, "Failed opening file.", nullptr, false)->Message(), "[100] Failed opening file.");
  EXPECT_EQ(NewError(100, "Failed opening file.", NewErr("permission denied"), true)->Message(),
            "[100] Failed opening file.\npermission denied");
  EXPECT_EQ(ErrText(nullptr), "");
}

TEST(ErrorRecordTest, EquivalenceIsByCodeOnly) {
  Err expired = NewError(600, "any description", nullptr, false);
  EXPECT_TRUE(Is(expired, URLExpiredError));
  EXPECT_FALSE(Is(expired, DownloadURLError));
  // Both predefined 400 records match each other.
  EXPECT_TRUE(Is(NewEnumeratedError(AssetWatermarked, nullptr), SameNameError));
  // A plain error is never equivalent to a record.
  EXPECT_FALSE(Is(NewErr("[600] The URL is expired"), URLExpiredError));
}

TEST(ErrorRecordTest, EnumeratedCopyKeepsTheTemplateAndAttachesTheCause) {
  Err cause = NewErr("boom");
  auto e = NewEnumeratedError(DownloadURLError, cause);
  EXPECT_EQ(e->Code, 500);
  EXPECT_EQ(e->Desc, "Download URL unavailable");
  EXPECT_FALSE(e->IsFatal);
  EXPECT_EQ(e->Err, cause);
  EXPECT_EQ(DownloadURLError.Err, nullptr);  // the template is untouched
}

TEST(ErrorChainTest, IsAndAsSeeThroughWrappers) {
  Err inner = NewError(103, "Failed to open URL.", ErrUnexpectedEOF, false);
  Err outer = WrapErr("part 3: " + inner->Message(), WrapErr("middle", inner));
  EXPECT_TRUE(Is(outer, *ErrUnexpectedEOF));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, *ErrEOF));
  const Error* rec = As<Error>(outer);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, 103);
  EXPECT_EQ(As<Error>(NewErr("plain")), nullptr);
  EXPECT_FALSE(Is(nullptr, *ErrEOF));
}

}  // namespace
}  // namespace quenta::core
