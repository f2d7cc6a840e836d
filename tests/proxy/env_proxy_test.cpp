// The environment's proxy variables and NO_PROXY.
#include <gtest/gtest.h>

#include "proxy/env_proxy.h"
#include "proxy_test_support.h"

namespace quenta::proxy::test {
namespace {

class EnvProxyTest : public ProxyTest {};

TEST_F(EnvProxyTest, VariablesPerScheme) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    const char* target;
    std::string proxy;
  };
  const Case cases[] = {
      {"https target", {{"HTTPS_PROXY", "http://sec.test:1"}, {"HTTP_PROXY", "http://plain.test:2"}},
       "https://a.test/x", "http://sec.test:1"},
      {"http target", {{"HTTPS_PROXY", "http://sec.test:1"}, {"HTTP_PROXY", "http://plain.test:2"}},
       "http://a.test/x", "http://plain.test:2"},
      {"no variable for the scheme", {{"HTTP_PROXY", "http://plain.test:2"}}, "https://a.test/", "none"},
      {"wss as https", {{"HTTPS_PROXY", "http://sec.test:1"}}, "wss://a.test/socket", "http://sec.test:1"},
      {"other scheme", {{"HTTPS_PROXY", "http://sec.test:1"}, {"HTTP_PROXY", "http://plain.test:2"}},
       "ftp://a.test/", "none"},
      {"lower case", {{"https_proxy", "http://lower.test:3"}}, "https://a.test/", "http://lower.test:3"},
      {"upper case wins", {{"https_proxy", "http://lower.test:3"}, {"HTTPS_PROXY", "http://upper.test:4"}},
       "https://a.test/", "http://upper.test:4"},
      {"empty upper case ignored", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower.test:3"}},
       "https://a.test/", "http://lower.test:3"},
      {"no scheme means http", {{"HTTPS_PROXY", "proxy.test:3128"}}, "https://a.test/", "http://proxy.test:3128"},
      {"credentials kept", {{"HTTPS_PROXY", "http://bob:s3cr3t-pw@proxy.test:3128"}}, "https://a.test/",
       "http://bob:s3cr3t-pw@proxy.test:3128"},
      {"not a URL", {{"HTTPS_PROXY", "http://[fd00::1"}}, "https://a.test/", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv vars;
    for (const auto& [name, value] : c.vars) vars.Set(name, value);
    const std::string got = Text(ProxyFromEnvironment(U(c.target)));
    EXPECT_EQ(got.substr(0, c.proxy == "error" ? 5 : std::string::npos), c.proxy) << got;
  }
}

TEST_F(EnvProxyTest, NoProxy) {
  struct Case {
    std::string noProxy;
    const char* target;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "https://anything.test/", true},
      {"", "https://localhost/", false},
      {"", "https://127.0.0.1:8443/", false},
      {"localhost", "https://localhost:8443/", true},
      {"127.0.0.1", "https://127.0.0.1:8443/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://www.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {".example.com", "https://www.example.com/", true},
      {".example.com", "https://example.com/", false},
      {"*.example.com", "https://a.b.example.com/", true},
      {"*.example.com", "https://example.com/", false},
      {" other.test , Example.COM ", "https://WWW.example.com/", true},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"example.com:80", "http://example.com/", true},
      {"10.0.0.1", "https://10.0.0.1/", true},
      {"10.0.0.1", "https://10.0.0.2/", false},
      {"10.0.0.0/8", "https://10.20.30.40/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"192.168.1.0/25", "https://192.168.1.127/", true},
      {"192.168.1.0/25", "https://192.168.1.128/", false},
      {"10.0.0.0/8", "https://ten.test/", false},
      {"fd00::/8", "https://[fd12::1]/", true},
      {"fd00::/8", "https://[fe80::1]/", false},
      {"::1", "https://[::1]:9000/", true},
      {"[::1]:8080", "https://[::1]:8080/", true},
      {"[::1]:8080", "https://[::1]:9090/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " / " + c.target);
    ScopedEnv vars;
    vars.Set("HTTPS_PROXY", "http://proxy.test:3128");
    vars.Set("HTTP_PROXY", "http://proxy.test:3128");
    vars.Set("NO_PROXY", c.noProxy);
    EXPECT_EQ(Text(ProxyFromEnvironment(U(c.target))), c.exempt ? "none" : "http://proxy.test:3128");
  }
}

TEST_F(EnvProxyTest, NoProxyLowerCaseAndUpperCaseWins) {
  env.Set("HTTPS_PROXY", "http://proxy.test:3128");
  env.Set("no_proxy", "example.com");
  EXPECT_EQ(Text(ProxyFromEnvironment(U("https://example.com/"))), "none");
  env.Set("NO_PROXY", "other.test");
  EXPECT_EQ(Text(ProxyFromEnvironment(U("https://example.com/"))), "http://proxy.test:3128");
}

}  // namespace
}  // namespace quenta::proxy::test
