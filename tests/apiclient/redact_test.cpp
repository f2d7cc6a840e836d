// Tests of the texts the client makes for logs and errors: masked address
// parameters, masked access tokens, indented JSON and response dumps
// without credential header fields.
#include "apiclient/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "apiclient/response_text.h"

namespace quenta::apiclient {
namespace {

// Pins the exact output of the masking and formatting functions on literal inputs, so a single
// changed character in a mask or an indent fails a test. Masking works from two sides:
// MaskAddressSecrets goes by parameter name, MaskAccessToken by a known token value, and Redact
// must cover both in one call. IndentJSON and DumpResponse are held to their full layout, line
// ends included. The table loops use EXPECT_EQ, so a failing row is reported with its name or
// input and the later rows still run.
TEST(RedactTest, SignaturePartsOfAddressesAreMasked) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"presigned storage address",
       R"(Put "https://b.s3.test/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F20260101&X-Amz-Date=1&)"
       R"(X-Amz-Security-Token=FwoG&X-Amz-Signature=9f8e&partNumber=3": EOF)",
       R"(Put "https://b.s3.test/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=***&X-Amz-Date=1&)"
       R"(X-Amz-Security-Token=***&X-Amz-Signature=***&partNumber=3": EOF)"},
      {"other signature and token names, any case", "/o?Signature=abc&Key-Pair-Id=K1&sig=x&SIG=y&access_token=t",
       "/o?Signature=***&Key-Pair-Id=K1&sig=***&SIG=***&access_token=***"},
      {"the realtime address", "wss://api.test/socket?Authorization=Bearer%20eyJ&vsn=2.0.0",
       "wss://api.test/socket?Authorization=***&vsn=2.0.0"},
      {"a value ends at a quote, a blank, a fragment or a JSON-escaped &",
       R"({"u":"https://x/y?sig=abc\u0026n=1","v":"/z?token=def#frag"} and ?sig=ghi more)",
       R"({"u":"https://x/y?sig=***\u0026n=1","v":"/z?token=***#frag"} and ?sig=*** more)"},
      {"empty values and plain texts stay", "?sig=&a=1 plain text, no address: sig=abc",
       "?sig=&a=1 plain text, no address: sig=abc"},
      {"a question mark inside a value does not end it", "?sig=ab?cd&x=1", "?sig=***&x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskAddressSecrets(c.text), c.want) << c.name;
}

// The token may be a whole header value: only the part after "Bearer " is searched for, so the
// bare credential is masked too and the word Bearer stays readable. A three-letter token such as
// abc is left alone.
TEST(RedactTest, AccessTokensAreMaskedWhereverTheyAppear) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.c2ln";
  const struct {
    const char* name;
    std::string token;
    std::string text;
    std::string want;
  } cases[] = {
      {"the credential after Bearer", "Bearer " + jwt, "echo: Bearer " + jwt + " and " + jwt + ".",
       "echo: Bearer *** and ***."},
      {"a token without the word", jwt, "x" + jwt + "x", "x***x"},
      {"too short to tell from a word", "Bearer abc", "abc abc", "abc abc"},
      {"no token", "", "text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskAccessToken(c.text, c.token), c.want) << c.name;
  // The value s is not the token, so only the address rule can mask it, while t holds the token
  // itself.
  EXPECT_EQ(Redact("?sig=s&t=" + jwt, "Bearer " + jwt), "?sig=***&t=***");
}

// Number text is kept, so 1.50 does not become 1.5, and braces inside strings cause no breaks.
// Leading blanks go but a final newline stays. Empty or cut-off input gives nullopt, not partial
// output.
TEST(ResponseTextTest, JSONBodiesAreIndentedWithTabs) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":[1,{"b":null}],"c":{},"d":[]})",
       "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": null\n\t\t}\n\t],\n\t\"c\": {},\n\t\"d\": []\n}"},
      {"  [ 1.50 , \"x, {y}: \\\"z\\\"\" ]\n", "[\n\t1.50,\n\t\"x, {y}: \\\"z\\\"\"\n]\n"},
      {"42", "42"},
      {"", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"<html></html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IndentJSON(c.in), c.want) << c.in;
}

TEST(ResponseTextTest, DumpsLeaveCredentialFieldsOut) {
  net::Response resp;
  resp.status = 418;
  resp.proto = "HTTP/1.1";
  for (const char* name : {"Set-Cookie", "Cookie", "Authorization", "Proxy-Authorization"}) {
    resp.header.Add(name, "secret-value");
  }
  // This is the server's challenge, not a credential, so its value must survive.
  resp.header.Add("Proxy-Authenticate", "Basic realm=\"r\"");
  resp.body = "short and stout";
  EXPECT_EQ(DumpResponse(resp),
            "HTTP/1.1 418 I'm a teapot\r\nSet-Cookie: ***\r\nCookie: ***\r\nAuthorization: ***\r\n"
            "Proxy-Authorization: ***\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\nshort and stout");
  // 299 has no standard reason phrase, so the expected text repeats the number. Without fields or
  // body, the blank line that ends the header remains.
  resp.status = 299;
  resp.header = {};
  resp.body.clear();
  EXPECT_EQ(DumpResponse(resp), "HTTP/1.1 299 status code 299\r\n\r\n");
}

}  // namespace
}  // namespace quenta::apiclient
