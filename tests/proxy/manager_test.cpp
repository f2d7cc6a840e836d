// The proxy manager: Init's modes and setting texts, the lookup order, the
// reachability test with its fallback proxy, and lookups that do not wait
// for one another.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/manager.h"
#include "proxy/pac_runner.h"
#include "proxy_test_support.h"
#include "support/sync.h"
#include "support/test_server.h"

namespace quenta::proxy::test {
namespace {

using quenta::test::Finishes;
using quenta::test::Reply;
using quenta::test::TestServer;

const net::Url kTarget = U("https://api.example.test/v2/me");

// The health address: a port where nothing listens, so that only the test
// proxies ever answer it.
constexpr const char* kHealth = "http://127.0.0.1:1/v2/health";

// Makes server a proxy that answers the health address with status: to a
// tunnel (CONNECT, then the request inside it) and to a plain proxied GET.
void ServeHealth(TestServer& server, Reply reply) {
  server.On("GET", kHealth, reply);
  server.On("GET", "/v2/health", reply);
  if (reply.status == 200 && !reply.stall) reply = Reply{};  // the tunnel opens
  server.On("CONNECT", "127.0.0.1:1", reply);
}

class InitTest : public ProxyTest {};

TEST_F(InitTest, ModesSettingsAndLogLines) {
  struct Case {
    const char* name;
    std::string input;
    std::string setting;
    std::string proxy;  // for every target
    std::string log;
  };
  const Case cases[] = {
      {"empty", "", "No proxy", "none", "No proxy server"},
      {"blanks", "   ", "No proxy", "none", "No proxy server"},
      {"fixed", "http://proxy.test:3128", "http://proxy.test:3128", "http://proxy.test:3128",
       "Using proxy server: http://proxy.test:3128"},
      {"fixed with password, also in the path",
       "http://bob:s3cr3t-pw@proxy.test:3128/s3cr3t-pw", "http://bob:s3cr3t-pw@proxy.test:3128/s3cr3t-pw",
       "http://bob:s3cr3t-pw@proxy.test:3128/s3cr3t-pw",
       "Using proxy server: http://bob:*********@proxy.test:3128/*********"},
      {"fixed with a user and no password", "http://bob@proxy.test:3128", "http://bob@proxy.test:3128",
       "http://bob@proxy.test:3128", "Using proxy server: http://bob@proxy.test:3128"},
      {"fixed without a scheme: an http proxy", "proxy.test:3128", "proxy.test:3128", "http://proxy.test:3128",
       "Using proxy server: http://proxy.test:3128"},
      {"fixed without a scheme, with a user", " //bob@proxy.test:3128", " //bob@proxy.test:3128",
       "http://bob@proxy.test:3128", "Using proxy server: http://bob@proxy.test:3128"},
  };
  EXPECT_EQ(Setting(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each mode replaces a fixed proxy that was there before.
    Init("http://previous.test:1");
    diag.Clear();
    Init(c.input);
    EXPECT_EQ(Setting(), c.setting);
    EXPECT_EQ(Text(FindProxyForURL(kTarget)), c.proxy);
    EXPECT_EQ(Text(FindProxyForURL(U("http://other.test/"))), c.proxy);
    const auto fixed = ProxyServerURL();
    EXPECT_EQ(fixed ? fixed->String() : "none", c.proxy);
    EXPECT_EQ(diag.Lines(), std::vector<std::string>{c.log});
  }
}

TEST_F(InitTest, UnparseableURLKeepsThePreviousMode) {
  for (const std::string previous : {"", "http://proxy.test:3128"}) {
    SCOPED_TRACE(previous);
    Init(previous);
    const std::string before = Text(FindProxyForURL(kTarget));
    diag.Clear();

    const std::string bad = "http://bob:s3cr3t-pw@proxy.test:port";
    Init(bad);
    EXPECT_EQ(Setting(), bad);
    EXPECT_EQ(Text(FindProxyForURL(kTarget)), before);
    const auto lines = diag.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Invalid proxy server: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("bob:*********@proxy.test"), std::string::npos) << lines[0];
  }
}

TEST_F(InitTest, EnvironmentAnswersWhenTheModeGivesNone) {
  env.Set("HTTPS_PROXY", "http://env-proxy.test:8080");
  Init("");
  EXPECT_EQ(Text(FindProxyForURL(kTarget)), "http://env-proxy.test:8080");
  Init("http://proxy.test:3128");
  EXPECT_EQ(Text(FindProxyForURL(kTarget)), "http://proxy.test:3128");
}

TEST_F(InitTest, FallbackProxyUrl) {
  const struct {
    const char* proxy;
    const char* fallback;
  } cases[] = {
      {"http://bob:s3cr3t-pw@proxy.test:3128", "http://proxy.test:8443/"},
      {"https://proxy.test", "https://proxy.test:8443/"},
      {"//proxy.test:3128", "//proxy.test:8443/"},
      {"http://proxy.test:3128/prefix", "http://proxy.test:8443//prefix"},
      {"http://[fd00::1]:3128", "http://[fd00::1]:8443/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FallbackProxyUrl(U(c.proxy)), c.fallback) << c.proxy;
}

// Automatic detection through a fake scutil, the health address on a port
// where nothing listens (the request only ever reaches the test proxies).
class AutoTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    detail::SetHealthURLForTest(kHealth);
  }

  // Detection finds a proxy script that names proxy, with the password.
  void DetectScriptProxy(const TestServer& proxy) {
    const std::string script = tmp.Write(
        "proxy.pac", "function FindProxyForURL(url, host) { return 'PROXY http://bob:s3cr3t-pw@127.0.0.1:" +
                         std::to_string(proxy.Port()) + "'; }");
    scutil.Prints("<dictionary> {\n  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : file://" + script +
                  "\n}\n");
  }

  FakeScutil scutil{tmp, env};
};

TEST_F(AutoTest, NothingConfiguredMeansNoProxyAndNoHealthRequest) {
  TestServer service;
  detail::SetHealthURLForTest(service.URL("/v2/health"));
  scutil.Prints("<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n  }\n  FTPPassive : 1\n}\n");
  Init("auto");
  EXPECT_EQ(Setting(), "auto");
  EXPECT_EQ(Text(FindProxyForURL(kTarget)), "none");
  EXPECT_EQ(service.Requests(), 0);
  EXPECT_FALSE(detail::ProxyTestComplete());
  EXPECT_TRUE(diag.Has("Auto-detecting proxy server"));
}

TEST_F(AutoTest, FailedDetectionKeepsThePreviousFinderAndStillTests) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "no scutil" : "scutil fails");
    detail::ResetForTest();
    detail::SetHealthURLForTest(kHealth);
    TestServer proxy;
    ServeHealth(proxy, Reply{.status = 200});
    const std::string fixed = "http://127.0.0.1:" + std::to_string(proxy.Port());
    Init(fixed);
    if (missing) {
      scutil.Remove();
    } else {
      scutil.Prints("", 1);
    }
    diag.Clear();
    Init("auto");
    EXPECT_TRUE(diag.Has("Error getting network settings "));
    EXPECT_TRUE(diag.Has("Proxy autodetection failed: "));
    EXPECT_EQ(Text(FindProxyForURL(kTarget)), fixed);
    EXPECT_EQ(proxy.Connections(), 1);  // the reachability test ran through it
  }
}

TEST_F(AutoTest, ReachabilityTestAndFallback) {
  struct Case {
    const char* name;
    int detectedStatus;
    int fallbackStatus;
    bool fallbackUsed;
  };
  const Case cases[] = {
      {"detected proxy answers", 200, 200, false},
      {"only the fallback answers", 502, 200, true},
      {"neither answers", 502, 503, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ResetForTest();
    detail::SetHealthURLForTest(kHealth);
    TestServer detected, fallback;
    ServeHealth(detected, Reply{.status = c.detectedStatus});
    ServeHealth(fallback, Reply{.status = c.fallbackStatus});
    DetectScriptProxy(detected);
    const std::string fallbackPort = std::to_string(fallback.Port());

    detail::initProxy("auto", fallbackPort);
    EXPECT_TRUE(detail::ProxyTestComplete());
    EXPECT_EQ(detail::UseModifiedProxy(), c.fallbackUsed);
    EXPECT_EQ(detected.Connections(), 1);
    EXPECT_EQ(fallback.Connections(), c.detectedStatus == 200 ? 0 : 1);
    const std::string expected = c.fallbackUsed
                                     ? "http://127.0.0.1:" + fallbackPort + "/"
                                     : "http://bob:s3cr3t-pw@127.0.0.1:" + std::to_string(detected.Port());
    EXPECT_EQ(Text(FindProxyForURL(kTarget)), expected);
    EXPECT_EQ(Text(FindProxyForURL(U("http://elsewhere.test/x"))), expected);

    // A later detection does not test again; it goes straight to the
    // fallback once the fallback was needed.
    detail::initProxy("auto", fallbackPort);
    EXPECT_EQ(detected.Connections(), 1);
    EXPECT_EQ(fallback.Connections(), c.detectedStatus == 200 ? 0 : 1);
    EXPECT_EQ(Text(FindProxyForURL(kTarget)), expected);
  }
  EXPECT_TRUE(diag.Has("[proxy] checking pac file for api.example.test"));
  EXPECT_TRUE(diag.Has("[proxy] using auto detected proxy http://bob:*********@127.0.0.1:"));
}

// A connection's lookup is a table look-up once its host was asked: the
// script is fetched once per setting and asked once per host, and the
// system settings are read once per host.
TEST_F(AutoTest, DetectedProxiesAreKeptPerHost) {
  TestServer scripts;
  scripts.On("GET", "/proxy.pac", Reply{.body = "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:3128'; }"});
  scutil.Prints("ProxyAutoConfigEnable : 1\nProxyAutoConfigURLString : " + scripts.URL("/proxy.pac") + "\n");
  const std::vector<std::string> hosts = {"https://a.test/part/", "https://b.test:8443/part/"};
  auto lookUpFromFourTasks = [&] {
    std::vector<std::thread> tasks;
    std::vector<std::string> answers(100);
    for (std::size_t t = 0; t < 4; ++t) {
      tasks.emplace_back([&, t] {
        for (std::size_t i = t; i < answers.size(); i += 4) {
          answers[i] = Text(FindProxyForURL(U(hosts[i % 2] + std::to_string(i))));
        }
      });
    }
    for (auto& task : tasks) task.join();
    return answers;
  };

  for (int setting = 1; setting <= 2; ++setting) {
    SCOPED_TRACE(setting);
    diag.Clear();
    ASSERT_FALSE(detail::autoDetect());  // a new setting: the script is fetched again
    for (const std::string& answer : lookUpFromFourTasks()) EXPECT_EQ(answer, "//127.0.0.1:3128");
    EXPECT_EQ(scripts.Requests(), setting);
    EXPECT_EQ(diag.Count("[proxy] checking pac file for a.test"), 1);
    EXPECT_EQ(diag.Count("[proxy] checking pac file for b.test"), 1);
  }
  // The job log's header asks the script in force for the service's host:
  // the same kept answers.
  EXPECT_EQ(Text(LookupScript(scripts.URL("/proxy.pac"), "https://a.test/v2/me")), "//127.0.0.1:3128");
  EXPECT_EQ(diag.Count("[proxy] checking pac file for a.test"), 1);
  EXPECT_EQ(scripts.Requests(), 2);

  scutil.Prints("HTTPEnable : 1\nHTTPProxy : 127.0.0.1\nHTTPPort : 3128\n");
  diag.Clear();
  ASSERT_FALSE(detail::autoDetect());
  const int detection = scutil.Runs();
  for (const std::string& answer : lookUpFromFourTasks()) EXPECT_EQ(answer, "http://127.0.0.1:3128");
  EXPECT_EQ(scutil.Runs(), detection + 2);
  EXPECT_EQ(diag.Count("[proxy] finding proxy for host"), 2);
}

class SilentProxyTest : public AutoTest {
 protected:
  int Divisor() const override { return 10; }  // health limit 1 s
};

TEST_F(SilentProxyTest, DoesNotStallInit) {
  TestServer silent, fallback;
  ServeHealth(silent, Reply{.stall = true});
  ServeHealth(fallback, Reply{.status = 503});
  scutil.Prints("HTTPEnable : 1\nHTTPProxy : 127.0.0.1\nHTTPPort : " + std::to_string(silent.Port()) + "\n");
  ASSERT_TRUE(Finishes([&] { detail::initProxy("auto", std::to_string(fallback.Port())); }));
  EXPECT_EQ(silent.Connections(), 1);
  EXPECT_EQ(fallback.Connections(), 1);
  EXPECT_FALSE(detail::UseModifiedProxy());
  EXPECT_EQ(Text(FindProxyForURL(kTarget)), "http://127.0.0.1:" + std::to_string(silent.Port()));
}

// A lookup stuck in a proxy script (waiting for an address) holds up
// neither a mode change nor other lookups.
TEST_F(AutoTest, LookupsDoNotWaitForEachOther) {
  // Shared with the resolving task, which may outlive the lookup.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;     // guarded by mu
    bool released = false;  // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  detail::SetResolverForTest([gate](const std::string&) -> std::optional<std::string> {
    std::unique_lock lock(gate->mu);
    gate->asked = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, quenta::test::kSafety, [&] { return gate->released; });
    return "10.0.0.1";
  });
  const std::string script =
      tmp.Write("slow.pac", "function FindProxyForURL(u, h) { dnsResolve(h); return 'PROXY slow.test:1'; }");
  scutil.Prints("ProxyAutoConfigEnable : 1\nProxyAutoConfigURLString : file://" + script + "\n");
  ASSERT_FALSE(detail::autoDetect());

  std::thread slow([&] { (void)FindProxyForURL(kTarget); });
  bool reached = false;
  {
    std::unique_lock lock(gate->mu);
    reached = gate->cv.wait_for(lock, quenta::test::kSafety, [&] { return gate->asked; });
  }
  EXPECT_TRUE(reached) << "the script never asked for an address";
  EXPECT_TRUE(Finishes([&] {
    Init("http://proxy.test:3128");
    EXPECT_EQ(Setting(), "http://proxy.test:3128");
    EXPECT_EQ(Text(FindProxyForURL(kTarget)), "http://proxy.test:3128");
  }));
  {
    std::lock_guard lock(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  }
  slow.join();
}

}  // namespace
}  // namespace quenta::proxy::test
