// Reading the system proxy settings from a fake scutil on PATH, and the
// system finder's order of protocols.
#include <gtest/gtest.h>

#include "proxy/manager.h"
#include "proxy/network_settings.h"
#include "proxy_test_support.h"

namespace quenta::proxy::test {
namespace {

// Feeds chosen text through a shell script standing in for scutil and checks what the code makes
// of it. A table row first calls scutil.Prints, which rewrites the script and puts its directory
// in front on PATH, and only then asks for settings or a proxy. Parsing is compared as a whole
// struct, failures by the error, and the finder by both its answer and its log line. The fake
// keeps references to tmp and env, which belong to the base class and so are built before it and
// destroyed after it.
class NetworkSettingsTest : public ProxyTest {
 protected:
  FakeScutil scutil{tmp, env};
};

// What a machine with every kind of proxy set prints.
const char kFullOutput[] = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
  }
  FTPPassive : 1
  HTTPEnable : 1
  HTTPPort : 3128
  HTTPProxy : proxy.corp.test
  HTTPUser : bob
  HTTPSEnable : 1
  HTTPSPort : 3129
  HTTPSProxy : secure.corp.test
  HTTPSUser : alice
  ProxyAutoConfigEnable : 1
  ProxyAutoConfigURLString : http://wpad.corp.test/proxy.pac
  SOCKSEnable : 1
  SOCKSPort : 1080
  SOCKSProxy : socks.corp.test
  SOCKSUser : carol
}
)";

TEST_F(NetworkSettingsTest, ParsesScutilOutput) {
  NetworkSettings full;
  full.HTTPEnabled = true;
  full.HTTPPort = "3128";
  full.HTTPProxy = "proxy.corp.test";
  full.HTTPUser = "bob";
  full.HTTPSEnabled = true;
  full.HTTPSPort = "3129";
  full.HTTPSProxy = "secure.corp.test";
  full.HTTPSUser = "alice";
  full.ProxyAutoConfigEnabled = true;
  full.ProxyAutoConfigURL = "http://wpad.corp.test/proxy.pac";
  full.SOCKSEnabled = true;
  full.SOCKSPort = "1080";
  full.SOCKSProxy = "socks.corp.test";
  full.SOCKSUser = "carol";

  NetworkSettings blanks;
  blanks.HTTPEnabled = true;
  blanks.HTTPProxy = "10.0.0.1";
  blanks.HTTPPort = "8080";
  blanks.ProxyAutoConfigURL = "http://wpad.test/a.pac";

  // HTTPEnabled ends up true although the first HTTPEnable line says 0: that line is no match for
  // a flag, so the later 1 still counts. The first HTTPProxy line does match, which leaves
  // second.test unread.
  NetworkSettings firstWins;
  firstWins.HTTPProxy = "first.test";
  firstWins.HTTPEnabled = true;

  // HTTPPort stays empty because it follows the too long line. What was read before that line is
  // kept, and the call still reports no error.
  NetworkSettings beforeLongLine;
  beforeLongLine.HTTPProxy = "before.test";

  NetworkSettings longestLine = beforeLongLine;
  longestLine.HTTPPort = "8080";

  // The nine characters of "HTTPUser:" plus this value make exactly kMaxSettingsLine, without the
  // LF. The row writes the key with no blanks around the colon, or the line would exceed the
  // limit.
  const std::string longValue(detail::kMaxSettingsLine - std::string("HTTPUser:").size(), 'u');
  NetworkSettings longestLineWithUser = longestLine;
  longestLineWithUser.HTTPUser = longValue;

  struct Case {
    const char* name;
    std::string output;
    NetworkSettings want;
  };
  const Case cases[] = {
      {"everything", kFullOutput, full},
      {"nothing", "<dictionary> {\n  FTPPassive : 1\n}\n", NetworkSettings{}},
      {"blanks removed everywhere",
       "\t HTTP Enable : 1\r\n  HTTPProxy : 10. 0.0 .1 \n HTTPPort:80 80\n"
       "ProxyAutoConfigURLString : http://wpad.test/ a.pac\n",
       blanks},
      {"flags need the whole key and 1",
       "HTTPEnable : 0\nHTTPSEnable\nSOCKSEnable : 2\nProxyAutoConfigEnable : \n", NetworkSettings{}},
      {"first match wins", "HTTPProxy : first.test\nHTTPEnable : 0\nHTTPProxy : second.test\nHTTPEnable : 1\n",
       firstWins},
      {"a too long line ends the reading",
       "HTTPProxy : before.test\nHTTPUser : " + std::string(detail::kMaxSettingsLine, 'x') +
           "\nHTTPPort : 8080\n",
       beforeLongLine},
      {"the longest line allowed",
       "HTTPProxy : before.test\nHTTPUser:" + longValue + "\nHTTPPort : 8080\n", longestLineWithUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scutil.Prints(c.output);
    auto [got, err] = GetMacNetworkSettings();
    ASSERT_FALSE(err) << core::ErrText(err);
    // Only the size of HTTPUser is printed, since one row makes it nearly as long as the line
    // limit.
    EXPECT_TRUE(got == c.want) << "HTTPProxy=" << got.HTTPProxy << " HTTPPort=" << got.HTTPPort
                               << " HTTPUser.size=" << got.HTTPUser.size()
                               << " ProxyAutoConfigURL=" << got.ProxyAutoConfigURL;
  }
}

TEST_F(NetworkSettingsTest, ScutilFailures) {
  scutil.Remove();
  EXPECT_TRUE(GetMacNetworkSettings().err);
  // The output is complete and would parse, so the error can come only from the exit status.
  scutil.Prints(kFullOutput, 3);
  auto [settings, err] = GetMacNetworkSettings();
  ASSERT_TRUE(err);
  EXPECT_NE(core::ErrText(err).find("exit status 3"), std::string::npos) << core::ErrText(err);
}

TEST_F(NetworkSettingsTest, SystemFinderOrder) {
  struct Case {
    const char* name;
    std::string output;
    std::string proxy;
    std::string log;
  };
  const std::string https = "HTTPSEnable : 1\nHTTPSProxy : secure.test\nHTTPSPort : 3129\n";
  const std::string socks = "SOCKSEnable : 1\nSOCKSProxy : socks.test\nSOCKSPort : 1080\n";
  const std::string http = "HTTPEnable : 1\nHTTPProxy : plain.test\nHTTPPort : 3128\n";
  const Case cases[] = {
      {"HTTPS first", http + socks + https, "http://secure.test:3129", "[proxy] using HTTPS proxy http://secure.test:3129"},
      {"then SOCKS", http + socks, "socks5://socks.test:1080", "[proxy] using SOCKS proxy socks5://socks.test:1080"},
      {"then HTTP", http, "http://plain.test:3128", "[proxy] using HTTP http://plain.test:3128"},
      {"disabled", "HTTPSProxy : secure.test\nHTTPSPort : 3129\n", "none", ""},
      {"enabled without a host", "HTTPSEnable : 1\nHTTPSPort : 3129\n", "none", ""},
      {"IPv6 host", "HTTPEnable : 1\nHTTPProxy : fd00::1\nHTTPPort : 3128\n", "http://[fd00::1]:3128",
       "[proxy] using HTTP http://[fd00::1]:3128"},
      {"PAC configured but enabled without address", "ProxyAutoConfigEnable : 1\n" + http,
       "http://plain.test:3128", "[proxy] using HTTP http://plain.test:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scutil.Prints(c.output);
    // Must hold for all rows, including the one that turns ProxyAutoConfigEnable on without an
    // address, so that the fixed proxies are what gets tested.
    ASSERT_FALSE(detail::autoDetect());
    // Drops the lines of earlier rows, which could otherwise satisfy the checks below.
    diag.Clear();
    EXPECT_EQ(Text(FindProxyForURL(U("https://api.example.test/v2/me"))), c.proxy);
    EXPECT_TRUE(diag.Has("[proxy] finding proxy for host api.example.test"));
    if (!c.log.empty()) {
      EXPECT_TRUE(diag.Has(c.log)) << c.log;
    }
  }
}

}  // namespace
}  // namespace quenta::proxy::test
