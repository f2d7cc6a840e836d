// Tests of URL parsing, the text forms, the query encodings and password
// masking.
#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace quenta::net {
namespace {

struct ParseCase {
  const char* text;
  Url want;
};

TEST(ParseURLTest, SplitsEveryPart) {
  auto url = [](std::string scheme, std::string host, std::string port, std::string path, std::string query = "",
                std::string fragment = "") {
    Url u;
    u.scheme = std::move(scheme);
    u.host = std::move(host);
    u.port = std::move(port);
    u.path = std::move(path);
    u.rawQuery = std::move(query);
    u.fragment = std::move(fragment);
    return u;
  };
  auto withUser = [](Url u, std::string user, std::optional<std::string> password) {
    u.user = std::move(user);
    u.hasUser = true;
    if (password) {
      u.password = *password;
      u.hasPassword = true;
    }
    return u;
  };
  const ParseCase cases[] = {
      {"https://api.korvid.app/v2/assets?id=1&x=%2F#top",
       url("https", "api.korvid.app", "", "/v2/assets", "id=1&x=%2F", "top")},
      {"HTTP://Example.com:8080", url("http", "Example.com", "8080", "")},
      {"http://proxy.local:3128/", url("http", "proxy.local", "3128", "/")},
      {"http://bob:p%40ss%3Aw%2F@proxy.local:3128",
       withUser(url("http", "proxy.local", "3128", ""), "bob", "p@ss:w/")},
      {"http://bob@proxy.local", withUser(url("http", "proxy.local", "", ""), "bob", std::nullopt)},
      {"http://bob:@proxy.local", withUser(url("http", "proxy.local", "", ""), "bob", "")},
      {"http://[::1]:8080/x", url("http", "::1", "8080", "/x")},
      {"http://[fe80::1%25eth0]/", url("http", "fe80::1%25eth0", "", "/")},
      {"//127.0.0.1:3128", url("", "127.0.0.1", "3128", "")},
      {"wss://rt.korvid.app/socket/websocket?vsn=2.0.0", url("wss", "rt.korvid.app", "", "/socket/websocket", "vsn=2.0.0")},
      {"http://host:/p", url("http", "host", "", "/p")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [u, err] = ParseURL(c.text);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(u.scheme, c.want.scheme);
    EXPECT_EQ(u.user, c.want.user);
    EXPECT_EQ(u.hasUser, c.want.hasUser);
    EXPECT_EQ(u.password, c.want.password);
    EXPECT_EQ(u.hasPassword, c.want.hasPassword);
    EXPECT_EQ(u.host, c.want.host);
    EXPECT_EQ(u.port, c.want.port);
    EXPECT_EQ(u.path, c.want.path);
    EXPECT_EQ(u.rawQuery, c.want.rawQuery);
    EXPECT_EQ(u.fragment, c.want.fragment);
  }
}

TEST(ParseURLTest, RejectsMalformedTextWithThePasswordMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:3128", R"(parse "127.0.0.1:3128": missing protocol scheme)"},
      {"/relative/path", R"(parse "/relative/path": missing protocol scheme)"},
      {"", R"(parse "": missing protocol scheme)"},
      {"proxy:3128", R"(parse "proxy:3128": missing "//" after the scheme)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://host/a%zzb", R"(parse "http://host/a%zzb": invalid URL escape "%zz")"},
      {"http://host/a%4", R"(parse "http://host/a%4": invalid URL escape "%4")"},
      {"http://host/\x01", R"(parse "http://host/\x01": invalid control character in URL)"},
      {"http://bob:secret@host:bad", R"(parse "http://bob:******@host:bad": invalid port ":bad" after host)"},
      {"http://bob:pa%zzss@host", R"(parse "http://bob:*******@host": invalid userinfo)"},
      {"http://bob:p%40ss@ho st", R"(parse "http://bob:****@ho st": invalid character " " in host name)"},
      {"//bob:secret@host:x", R"(parse "//bob:******@host:x": invalid port ":x" after host)"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto [u, err] = ParseURL(text);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(core::ErrText(err), want);
  }
}

TEST(UrlTest, TextFormsRoundTripAndMaskThePassword) {
  struct Case {
    const char* text;
    const char* hostPort;
    const char* redacted;
  };
  const Case cases[] = {
      {"https://api.korvid.app/v2/assets?id=1#top", "api.korvid.app", "https://api.korvid.app/v2/assets?id=1#top"},
      {"http://bob:p%40ss%3Aw@proxy.local:3128", "proxy.local:3128", "http://bob:******@proxy.local:3128"},
      {"http://bob:%C3%A9t%C3%A9@proxy.local:3128", "proxy.local:3128", "http://bob:***@proxy.local:3128"},
      {"http://bob@proxy.local", "proxy.local", "http://bob@proxy.local"},
      {"http://[::1]:8080/x", "[::1]:8080", "http://[::1]:8080/x"},
      {"//127.0.0.1:3128", "127.0.0.1:3128", "//127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [u, err] = ParseURL(c.text);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(u.String(), c.text);
    EXPECT_EQ(u.HostPort(), c.hostPort);
    EXPECT_EQ(u.Redacted(), c.redacted);
  }
}

TEST(UrlTest, OriginsMakeThePortExplicitAndTheHostLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://API.Korvid.app/v2?x=1", "https://api.korvid.app:443"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"wss://rt.korvid.app/socket", "wss://rt.korvid.app:443"},
      {"ws://[::1]/s", "ws://[::1]:80"},
      {"ftp://files.test/x", "ftp://files.test"},
  };
  for (const auto& [text, origin] : cases) {
    auto [u, err] = ParseURL(text);
    ASSERT_EQ(err, nullptr) << text;
    EXPECT_EQ(u.Origin(), origin) << text;
  }
}

TEST(UrlTest, StringEscapesWhatCannotStandRaw) {
  Url u;
  u.scheme = "http";
  u.user = "a b@c";
  u.hasUser = true;
  u.password = "x:y/z*";
  u.hasPassword = true;
  u.host = "h";
  u.path = "dir/a b";
  u.rawQuery = "q=\"1\"";
  EXPECT_EQ(u.String(), "http://a%20b%40c:x%3Ay%2Fz%2A@h/dir/a%20b?q=%221%22");
  EXPECT_EQ(u.Redacted(), "http://a%20b%40c:******@h/dir/a%20b?q=%221%22");
  auto [back, err] = ParseURL(u.String());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(back.user, u.user);
  EXPECT_EQ(back.password, u.password);
}

TEST(QueryTest, EscapeUnescapeAndEncode) {
  const std::pair<const char*, const char*> escapes[] = {
      {"plain-_.~09AZaz", "plain-_.~09AZaz"},
      {"a b", "a+b"},
      {"a/b?c=d&e+f", "a%2Fb%3Fc%3Dd%26e%2Bf"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : escapes) {
    EXPECT_EQ(QueryEscape(in), want) << in;
    auto [back, err] = Unescape(want, true);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(back, in);
  }

  EXPECT_EQ(Unescape("a%20b+c", true).value, "a b c");
  EXPECT_EQ(Unescape("a%20b+c", false).value, "a b+c");
  EXPECT_EQ(Unescape("%e9%E9", false).value, "\xE9\xE9");
  for (const auto& [in, want] : {std::pair{"%zz", R"(invalid URL escape "%zz")"},
                                 std::pair{"ab%4", R"(invalid URL escape "%4")"},
                                 std::pair{"%", R"(invalid URL escape "%")"}}) {
    EXPECT_EQ(core::ErrText(Unescape(in, true).err), want) << in;
  }

  EXPECT_EQ(EncodeQuery({{"vsn", "2.0.0"}, {"connection_id", "c 1"}, {"Authorization", "Bearer t/k"}}),
            "Authorization=Bearer+t%2Fk&connection_id=c+1&vsn=2.0.0");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(MaskPasswordTest, MasksTheWrittenAndTheDecodedForm) {
  auto [proxy, err] = ParseURL("http://bob:p%40ss@proxy:3128");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(MaskPassword("via http://bob:p%40ss@proxy:3128 with p@ss, again p@ss", proxy),
            "via http://bob:****@proxy:3128 with ****, again ****");

  auto [plain, err2] = ParseURL("http://bob@proxy:3128");
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(MaskPassword("nothing to hide: bob", plain), "nothing to hide: bob");
}

}  // namespace
}  // namespace quenta::net
