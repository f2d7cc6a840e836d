// Tests of the access-token reader: the errors of malformed tokens, the
// claims of good ones, and when a token is due for renewal.
#include "apiclient/jwt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "apiclient_support.h"
#include "core/format.h"

namespace quenta::apiclient {
namespace {

using namespace std::chrono_literals;
using apitest::base64URLNoPad;

// Builds tokens around a chosen payload and checks what decode reads from them and when
// ShouldRefreshAuthToken wants a new one. token encodes the payload as the middle part between two
// fixed ones, so a case varies just the claims. expiringIn adds an expiry relative to now, and the
// fixture sets the timing table that the renewal rule depends on.
std::string token(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64URLNoPad(payload) + ".c2ln"; }

std::string expiringIn(std::chrono::seconds d) {
  // Whole seconds drop the fraction, so a token may expire up to a second early; the cases stay a
  // minute clear of the limit.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + d).time_since_epoch());
  return token(core::Sprintf(R"({"exp":%d,"iat":1700000000})", exp.count()));
}

class JWTTest : public ::testing::Test {
 protected:
  void SetUp() override { apitest::UseTiming(core::Timing{}); }  // renew 6 minutes ahead
};

TEST_F(JWTTest, MalformedTokensGiveTheirErrors) {
  // The reported byte counts from 0 within the second part: in "ab+c" the plus sign is byte 2, and
  // in "abcde" the fifth character, byte 4, is left without a partner.
  const struct {
    const char* name;
    std::string token;
    std::string want;  // the error text, or its start when wantPrefix
    bool wantPrefix;
  } cases[] = {
      {"no dot", "abc", "invalid JWT. Has only 1 of 2 parts", false},
      {"empty", "", "invalid JWT. Has only 1 of 2 parts", false},
      {"padding is not allowed", "a.eyJ9=", "failed decoding JWT string\nillegal base64 data at input byte 4", false},
      {"standard alphabet", "a.ab+c", "failed decoding JWT string\nillegal base64 data at input byte 2", false},
      {"a dangling character", "a.abcde", "failed decoding JWT string\nillegal base64 data at input byte 4", false},
      {"not JSON", token("{exp"), "[json.exception.parse_error.", true},
      {"not an object", token("[1]"), "cannot read JWT claims from array", false},
      {"a time that is not a whole number", token(R"({"exp":1.5})"),
       "cannot read JWT claim \"exp\": 1.5 is not a whole number of seconds", false},
      {"a time as text", token(R"({"iat":"1700000000"})"),
       "cannot read JWT claim \"iat\": \"1700000000\" is not a whole number of seconds", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [claims, err] = decode(c.token);
    const std::string got = core::ErrText(err);
    // The rest of this message comes from the JSON library, so just its start is fixed.
    if (c.wantPrefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(JWTTest, ClaimsAreReadWithOrWithoutTheBearerWord) {
  const std::string bare = token(R"({"exp":1700000600,"iat":1700000000,"sub":"u1"})");
  for (const std::string& t : {bare, "Bearer " + bare}) {
    auto [claims, err] = decode(t);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(claims.ExpiresAt.time_since_epoch(), 1700000600s);
    EXPECT_EQ(claims.IssuedAt.time_since_epoch(), 1700000000s);
  }
  // A null claim reads like a missing one and leaves the time at the epoch.
  auto [none, err] = decode(token(R"({"exp":null})"));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(none.ExpiresAt.time_since_epoch(), 0s);
}

TEST_F(JWTTest, ATokenIsRenewedWithinSixMinutesOfItsExpiry) {
  // Unreadable tokens are not due, while a readable one without expiry is. The two 64-bit extremes
  // must not wrap round when compared with the current time.
  const struct {
    const char* name;
    std::string token;
    bool want;
  } cases[] = {
      {"5 minutes left", "Bearer " + expiringIn(5min), true},
      {"7 minutes left", "Bearer " + expiringIn(7min), false},
      {"expired", expiringIn(-1h), true},
      {"no expiry: the epoch", token("{}"), true},
      {"far future", token(R"({"exp":9223372036854775807})"), false},
      {"far past", token(R"({"exp":-9223372036854775808})"), true},
      {"no dot", "Bearer opaque", false},
      {"unreadable", "a.!!!.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldRefreshAuthToken(c.token), c.want) << c.name;
}

}  // namespace
}  // namespace quenta::apiclient
