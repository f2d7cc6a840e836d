// Text from outside made valid UTF-8: each byte that is not part of a valid
// form becomes U+FFFD, valid text is left as it is.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quenta::core::utf8 {
namespace {

const std::string kFFFD = "\xef\xbf\xbd";

TEST(Utf8Test, ToValidReplacesEachInvalidByte) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"valid text, several widths", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac"},
      {"a lone continuation byte", "a\x80z", "a" + kFFFD + "z"},
      {"a lead byte that nothing continues", "\xc3(", kFFFD + "("},
      {"a form cut short at the end", "ab\xe2\x82", "ab" + kFFFD + kFFFD},
      {"an overlong form", "\xc0\xaf", kFFFD + kFFFD},
      {"a surrogate", "\xed\xa0\x80", kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"bytes never used", "\xff\xfe", kFFFD + kFFFD},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValid(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace quenta::core::utf8
