// Tests of the access tokens: what the worker reads from them, and every way
// a token is refused (expiry, revocation, a changed signature or payload, a
// foreign algorithm, malformed text).
#include "auth/tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apiclient/jwt.h"
#include "auth/base64url.h"

namespace sim::auth {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Issues tokens, takes them apart into their three encoded parts and compares or alters those. A
// test that forges a token splits a real one, changes a single part and joins it again, so that
// everything else stays valid and the refusal can be put down to that change. Times are whole
// seconds since the Unix epoch, as in the iat and exp claims.
std::int64_t now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Parts {
  std::string header, payload, signature;  // still encoded
};

// Meant for tokens with at least two dots. For "aa.bbb.c" the dots are at 2 and 6, so the payload
// starts at 3 and is 6 - 2 - 1 = 3 long; any further dot would stay in the signature.
Parts split(const std::string& token) {
  const auto a = token.find('.'), b = token.find('.', a + 1);
  return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

// Text that does not decode becomes JSON null, so the comparison in the test fails instead of an
// empty optional being read.
json decodePart(const std::string& part) { return json::parse(DecodeBase64Url(part).value_or("null")); }

std::string join(const Parts& p) { return p.header + "." + p.payload + "." + p.signature; }

TEST(Base64UrlTest, EncodesWithoutPaddingAndDecodesStrictly) {
  // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are where the URL
  // alphabet has "-" and "_" in place of "+" and "/".
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64Url(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64Url(c.text), c.bytes) << c.text;
  }
  // Padding, the standard alphabet, impossible lengths and stray low bits.
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh", "Zm9", "Zm 9v"}) {
    // A lone "Z" carries six bits, less than a byte. "Zh" differs from "Zg" only in bits that
    // belong to no byte, so a lax decoder would read both as "f"; "Zm9" is the same case beside
    // "Zm8".
    EXPECT_FALSE(DecodeBase64Url(bad)) << bad;
  }
}

TEST(TokenIssuerTest, IssuedTokensCarryWhatTheWorkerReads) {
  TokenIssuer issuer(seconds(3600));
  // Read before issuing, so iat can be equal or later but never earlier.
  const std::int64_t before = now();
  const std::string token = issuer.Issue("user-1");
  const Parts p = split(token);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(decodePart(p.header), json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  const json claims = decodePart(p.payload);
  EXPECT_EQ(claims["sub"], "user-1");
  ASSERT_TRUE(claims["iat"].is_number_integer());
  ASSERT_TRUE(claims["exp"].is_number_integer());
  EXPECT_GE(claims["iat"].get<std::int64_t>(), before);
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);

  const std::optional<TokenClaims> verified = issuer.Verify(token);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->subject, "user-1");
  EXPECT_EQ(verified->issuedAt, claims["iat"].get<std::int64_t>());
  EXPECT_EQ(verified->expiresAt, claims["exp"].get<std::int64_t>());
  // As clients send it: in an Authorization header or a query parameter.
  for (const std::string& form : {"Bearer " + token, "bearer  " + token + " ", " " + token}) {
    // The scheme may be in either case or missing, and blanks around the token are ignored.
    EXPECT_TRUE(issuer.Verify(form)) << form;
  }
  // Both tokens may be issued within the same second and then share sub, iat and exp, so something
  // else in them has to differ.
  EXPECT_NE(issuer.Issue("user-1"), token) << "a renewed token differs from the old one";

  // The worker's own reader sees the same times: an hour left needs no
  // renewal, five minutes do.
  auto [read, err] = quenta::apiclient::decode("Bearer " + token);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(read.ExpiresAt.time_since_epoch().count(), verified->expiresAt);
  EXPECT_FALSE(quenta::apiclient::ShouldRefreshAuthToken("Bearer " + token));
  // The lifetime is applied when a token is issued, so the earlier token keeps its hour and only
  // the new one falls due for renewal.
  issuer.SetLifetime(seconds(300));
  EXPECT_EQ(issuer.Lifetime(), seconds(300));
  EXPECT_TRUE(quenta::apiclient::ShouldRefreshAuthToken("Bearer " + issuer.Issue("user-1")));
}

TEST(TokenIssuerTest, ExpiredTokensAreRefused) {
  // With a lifetime of 0, exp equals iat, so a token is already refused in the very second that
  // exp names.
  TokenIssuer issuer(seconds(0));  // expires the second it is issued
  const std::string instant = issuer.Issue("u");
  issuer.SetLifetime(seconds(-60));
  const std::string past = issuer.Issue("u");
  issuer.SetLifetime(seconds(60));
  // Raising the lifetime again does not revive the two earlier tokens, whose expiry was fixed when
  // they were issued.
  const std::string fresh = issuer.Issue("u");
  EXPECT_FALSE(issuer.Verify(instant));
  EXPECT_FALSE(issuer.Verify(past));
  EXPECT_TRUE(issuer.Verify(fresh));
}

TEST(TokenIssuerTest, ExpireAllRevokesEveryEarlierToken) {
  TokenIssuer issuer(seconds(3600));
  const std::string a = issuer.Issue("u1"), b = issuer.Issue("u2");
  issuer.ExpireAll();
  EXPECT_FALSE(issuer.Verify(a));
  EXPECT_FALSE(issuer.Verify(b));
  // Probably issued in the same second as the revoked ones, so comparing iat in whole seconds
  // would not be enough to tell them apart.
  const std::string c = issuer.Issue("u1");
  EXPECT_TRUE(issuer.Verify(c));
  issuer.ExpireAll();
  EXPECT_FALSE(issuer.Verify(c));
}

TEST(TokenIssuerTest, ChangedOrForeignTokensAreRefused) {
  TokenIssuer issuer(seconds(3600));
  const std::string token = issuer.Issue("user-1");
  const Parts p = split(token);
  // Swaps in new claims but keeps the header and the old signature, which no longer matches them.
  auto withPayload = [&](json claims) {
    Parts q = p;
    q.payload = EncodeBase64Url(claims.dump());
    return join(q);
  };
  json claims = decodePart(p.payload);
  auto other = claims;
  other["sub"] = "admin";
  auto longer = claims;
  longer["exp"] = claims["exp"].get<std::int64_t>() + 86400;
  std::string flipped = token;  // a character inside the signature, so it still decodes
  // An HS256 signature is 32 bytes, or 43 characters here, so the tenth from the end lies well
  // inside it. The very last character holds two unused bits, and changing it could be refused as
  // bad encoding instead of a wrong signature.
  char& changed = flipped[flipped.size() - 10];
  // Picks the other letter if an A is already there, so the token is sure to change.
  changed = changed == 'A' ? 'B' : 'A';
  const std::string none = EncodeBase64Url(R"({"alg":"none","typ":"JWT"})");
  const std::string hs512 = EncodeBase64Url(R"({"alg":"HS512","typ":"JWT"})");

  // The other issuer's token has the same user and lifetime, so its claims alone give no reason to
  // refuse it. The header made from "alg" decodes well but is not JSON, which takes it past the
  // Base64 check that stops the last case.
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"signature changed", flipped},
      {"signature removed", p.header + "." + p.payload + "."},
      {"subject changed", withPayload(other)},
      {"expiry extended", withPayload(longer)},
      {"alg none without signature", none + "." + p.payload + "."},
      {"alg none with the old signature", none + "." + p.payload + "." + p.signature},
      {"alg HS512", hs512 + "." + p.payload + "." + p.signature},
      {"another issuer's token", TokenIssuer(seconds(3600)).Issue("user-1")},
      {"empty", ""},
      {"only a scheme", "Bearer "},
      {"one part", "abc"},
      {"two parts", p.header + "." + p.payload},
      {"four parts", token + ".x"},
      {"padded signature", token + "="},
      {"header not JSON", EncodeBase64Url("alg") + "." + p.payload + "." + p.signature},
      {"not Base64", "!!.??.**"},
  };
  for (const auto& c : cases) EXPECT_FALSE(issuer.Verify(c.token)) << c.name;
  // The unchanged token still passes at the end, so the refusals above come from the changes and
  // not from expiry.
  EXPECT_TRUE(issuer.Verify(token));
}

}  // namespace
}  // namespace sim::auth
