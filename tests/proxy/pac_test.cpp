// Proxy scripts: reading their answers, fetching them, the helper functions
// they may call, hostile scripts, and the helper's sandbox itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>

#include "core/timing.h"
#include "proxy/pac.h"
#include "proxy/pac_runner.h"
#include "proxy_test_support.h"
#include "support/sync.h"
#include "support/test_server.h"

namespace quenta::proxy::test {
namespace {

using quenta::test::Reply;
using quenta::test::TestServer;

// Runs FindProxyForURL in the helper with the deadline of one lookup.
core::Result<std::string> Evaluate(std::string_view script, std::string_view url = "https://a.test",
                              std::string_view host = "a.test") {
  // The helper takes a point in time, not a duration, so it is worked out anew per call. The table
  // behind pacDeadline is already scaled by the fixture's Divisor().
  return RunPACScript(script, url, host, core::Clock::now() + core::timing().pacDeadline);
}

// Folds the answer and the error into one string, so a table can compare either with a single
// expected text.
std::string RunText(std::string_view script) {
  auto [result, err] = Evaluate(script);
  return err ? "error: " + core::ErrText(err) : result;
}

// A script whose FindProxyForURL returns String(expression).
std::string Returning(std::string_view expression) {
  // String() turns true into "true" and null into "null"; without it the helper would reject
  // results that are not strings. The expression is pasted in as it is and must be valid
  // JavaScript.
  return "function FindProxyForURL(url, host) { return String(" + std::string(expression) + "); }";
}

class PACTest : public ProxyTest {};

// Only the first entry of an answer counts, so "DIRECT; PROXY ..." means no proxy. An entry
// without a usable address also means no proxy, while a port that is not a number is an error.
// Addresses come back without a scheme ("//proxy.test:3128") unless the script wrote one itself.
TEST_F(PACTest, ParsePACReturn) {
  const struct {
    const char* answer;
    const char* proxy;
  } cases[] = {
      {"PROXY proxy.test:3128; DIRECT", "//proxy.test:3128"},
      {"PROXY proxy.test:3128", "//proxy.test:3128"},
      {"  PROXY proxy.test:3128  ; PROXY other.test:1", "//proxy.test:3128"},
      {"DIRECT; PROXY proxy.test:3128", "none"},
      {"DIRECT", "none"},
      {"", "none"},
      {"PROXY", "none"},
      {"garbage", "none"},
      {"PROXY  two-blanks.test:1", "//two-blanks.test:1"},
      {"HTTPS secure.test:443", "//secure.test:443"},
      {"PROXY http://bob:pw@proxy.test:3128", "http://bob:pw@proxy.test:3128"},
      {"PROXY [fd00::1]:3128", "//[fd00::1]:3128"},
      {"PROXY proxy.test:port", "error"},
  };
  for (const auto& c : cases) {
    const std::string got = Text(detail::parsePACReturn(c.answer));
    // An expected "error" is compared with the first five characters only, leaving the message
    // free; other rows compare the whole text.
    EXPECT_EQ(got.substr(0, std::string(c.proxy) == "error" ? 5 : std::string::npos), c.proxy) << c.answer;
  }
}

// Gives the good proxy only when the URL was cut down to scheme, host and port and the host came
// without its port. Anything more handed to the script leads to the wrong.test answer and a
// mismatch.
const char kEchoScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (url === 'https://www.example.test:8443' && host === 'www.example.test')\n"
    "    return 'PROXY 127.0.0.1:3128; DIRECT';\n"
    "  return 'PROXY wrong.test:1 ' + url + ' ' + host;\n"
    "}\n";

TEST_F(PACTest, LookupOverHTTPEveryTimeAnew) {
  TestServer server;
  server.On("GET", "/proxy.pac", Reply{.body = kEchoScript});
  server.On("GET", "/missing.pac", Reply{.status = 404});
  // The token is the same text as kPassword, so TearDown also fails this test if the query of the
  // looked-up URL reaches the log.
  const std::string input = "https://www.example.test:8443/private/path?token=s3cr3t-pw";
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(Text(LookupPAC(server.URL("/proxy.pac"), input)), "//127.0.0.1:3128");
    // One more request per lookup shows that the script is fetched again and not kept from the
    // round before.
    EXPECT_EQ(server.Requests(), i);
  }
  const std::string failed = Text(LookupPAC(server.URL("/missing.pac"), input));
  EXPECT_NE(failed.find("status 404"), std::string::npos) << failed;
}

TEST_F(PACTest, LookupFromFile) {
  const std::string path = tmp.Write("proxy.pac", kEchoScript);
  const std::string input = "https://www.example.test:8443/x";
  EXPECT_EQ(Text(LookupPAC("file://" + path, input)), "//127.0.0.1:3128");
  // The host localhost means the same as an empty one; other.test in the list below is refused
  // although the path exists.
  EXPECT_EQ(Text(LookupPAC("file://localhost" + path, input)), "//127.0.0.1:3128");
  // A missing file, a directory, a foreign host and a scheme other than those supported must all
  // end as errors, not as "no proxy".
  for (const std::string& bad : std::vector<std::string>{"file://" + tmp.Path() + "/missing.pac", "file://" + tmp.Path(),
                                "file://other.test" + path, "ftp://127.0.0.1/proxy.pac"}) {
    EXPECT_EQ(Text(LookupPAC(bad, input)).substr(0, 5), "error") << bad;
  }
}

TEST_F(PACTest, HelperFunctions) {
  // Today's weekday and hour, as the script sees them.
  const std::string today = "['SUN','MON','TUE','WED','THU','FRI','SAT'][new Date().getDay()]";
  const std::string tomorrow = "['SUN','MON','TUE','WED','THU','FRI','SAT'][(new Date().getDay() + 1) % 7]";
  // Adding 6 modulo 7 steps back one day without going negative: Sunday is 0, and (0 + 6) % 7 is
  // 6, SAT. In JavaScript (0 - 1) % 7 would be -1 and index nothing.
  const std::string yesterday = "['SUN','MON','TUE','WED','THU','FRI','SAT'][(new Date().getDay() + 6) % 7]";
  const std::string hour = "new Date().getHours()";
  const struct {
    std::string expression;
    const char* want;
  } cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example.test')", "false"},
      {"dnsDomainIs('www.example.test', '.example.test')", "true"},
      {"dnsDomainIs('www.other.test', '.example.test')", "false"},
      {"localHostOrDomainIs('www', 'www.example.test')", "true"},
      {"localHostOrDomainIs('www.example.test', 'www.example.test')", "true"},
      {"localHostOrDomainIs('www.other.test', 'www.example.test')", "false"},
      {"localHostOrDomainIs('home', 'www.example.test')", "false"},
      {"dnsDomainLevels('www.example.test')", "2"},
      {"dnsDomainLevels('www')", "0"},
      {"convert_addr('10.1.2.3')", "167838211"},
      {"convert_addr('255.255.255.255')", "4294967295"},
      {"shExpMatch('http://www.example.test/a/b', '*/a/*')", "true"},
      {"shExpMatch('www.example.test', '*.example.?est')", "true"},
      {"shExpMatch('www.example.test', '*.example.com')", "false"},
      {"shExpMatch('a+b(c)', 'a+b(c)')", "true"},
      {"shExpMatch('axb', 'a.b')", "false"},
      {"isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')", "true"},
      {"isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0')", "false"},
      {"isInNet('10.1.2.3', 'garbage', '255.255.0.0')", "false"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"weekdayRange(" + today + ")", "true"},
      {"weekdayRange(" + tomorrow + ")", "false"},
      {"weekdayRange(" + today + ", " + yesterday + ")", "true"},
      {"weekdayRange(" + tomorrow + ", " + yesterday + ")", "false"},
      {"weekdayRange('SUN', 'SAT', 'GMT')", "true"},
      {"weekdayRange('XYZ')", "false"},
      {"dateRange(1, 31)", "true"},
      {"dateRange('JAN', 'DEC')", "true"},
      {"dateRange(1995)", "false"},
      {"dateRange(1995, 2999)", "true"},
      {"dateRange(1, 'JAN', 1995, 31, 'DEC', 2999)", "true"},
      {"dateRange('JAN', 1995, 'DEC', 1996)", "false"},
      {"dateRange(1, 'JAN', 31, 'DEC', 'GMT')", "true"},
      {"dateRange('nonsense')", "false"},
      {"timeRange(0, 23)", "true"},
      {"timeRange(" + hour + ")", "true"},
      {"timeRange((" + hour + " + 1) % 24)", "false"},
      {"timeRange((" + hour + " + 1) % 24, " + hour + ")", "true"},
      {"timeRange(0, 0, 0, 23, 59, 59)", "true"},
      {"timeRange(0, 0, 23, 59, 'GMT')", "true"},
      {"timeRange('x')", "false"},
      {"typeof alert", "function"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunText(Returning(c.expression)), c.want) << c.expression;
}

TEST_F(PACTest, AddressQuestionsGoToTheWorker) {
  std::atomic<int> asked{0};
  // The resolver counts its calls in a local variable held by reference; TearDown removes it
  // before another test can use it. The counter is atomic because the question may be answered on
  // another thread.
  detail::SetResolverForTest([&](const std::string& host) -> std::optional<std::string> {
    ++asked;
    if (host == "intranet.test" || host == "localhost") return "10.1.2.3";
    return std::nullopt;
  });
  const struct {
    const char* expression;
    const char* want;
  } cases[] = {
      {"dnsResolve('intranet.test')", "10.1.2.3"},
      {"dnsResolve('unknown.test')", "null"},
      {"isResolvable('intranet.test')", "true"},
      {"isResolvable('unknown.test')", "false"},
      {"isInNet('intranet.test', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('unknown.test', '10.0.0.0', '255.0.0.0')", "false"},
      {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunText(Returning(c.expression)), c.want) << c.expression;
  // Six of the seven expressions name a host to look up, and the resolver must be asked exactly
  // that often; myIpAddress() is the seventh.
  EXPECT_EQ(asked.load(), 6);

  // A script asking without end gets answers from the helper's own limit.
  asked = 0;
  // The resolver knows intranet.test, so "null" at the end proves that the limit was reached and
  // that later questions fail quietly, without ending the script.
  EXPECT_EQ(RunText(Returning("(function () { for (var i = 0; i < 1000; i++) dnsResolve('x' + i); "
                              "return dnsResolve('intranet.test'); })()")),
            "null");
  EXPECT_LE(asked.load(), 64);

  // Alerts reach the log, quoted, and only so many of them.
  EXPECT_EQ(RunText(Returning("(function () { for (var i = 0; i < 100; i++) alert('line\\n' + i); "
                              "return 'done'; })()")),
            "done");
  // The script's line break must appear as a backslash and an n, so one alert cannot spread over
  // two log lines.
  EXPECT_TRUE(diag.Has("[proxy] proxy script alert: \"line\\n0\""));
  // The script made 100 alerts and still returned 'done': surplus ones are dropped without an
  // error.
  EXPECT_LT(diag.Count("[proxy] proxy script alert:"), 100);
}

// The script's own budget (the larger part of the lookup's deadline).
class PACBudgetTest : public PACTest {
 protected:
  int Divisor() const override { return 2; }  // 2.5 s per lookup
};

TEST_F(PACBudgetTest, AnAddressNotFoundInTimeIsNoAddress) {
  // Shared with the resolving task, which may outlive the lookup.
  auto release = std::make_shared<core::WaitGroup>();
  release->Add(1);
  detail::SetResolverForTest([release](const std::string&) -> std::optional<std::string> {
    // Blocks until the test releases it, with kSafety as the upper bound in case an earlier
    // assertion ends the test before Done().
    release->WaitFor(quenta::test::kSafety);
    return "10.1.2.3";
  });
  std::string got;
  ASSERT_TRUE(quenta::test::Finishes([&] { got = RunText(Returning("dnsResolve('slow.test')")); }));
  release->Done();
  EXPECT_EQ(got, "null");
}

// The engine stops a runaway regular expression itself, like a loop, before
// the helper has to be killed.
TEST_F(PACBudgetTest, CatastrophicRegexEndsWithTheEnginesTimeout) {
  // The final '!' makes the match fail, and (a+)+ then tries all ways to split the run of a's:
  // 'aaa' has 4 (aaa, aa|a, a|aa, a|a|a), and one more letter doubles that.
  const std::string text =
      RunText(Returning("/^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!')"));
  // The engine's own message is required; a text about the deadline or a killed helper would mean
  // that it did not stop in time.
  EXPECT_NE(text.find("RangeError: execution timeout"), std::string::npos) << text;
}

// Hostile scripts, with a short deadline: each costs one failed lookup, and
// the next lookup works.
class HostileScriptTest : public PACTest {
 protected:
  int Divisor() const override { return 4; }  // 1.25 s per lookup
};

TEST_F(HostileScriptTest, EachFailsAloneAndTheNextLookupWorks) {
  // An empty error text matches anything, for scripts where more than one limit may strike first.
  // The object's toString would yield 'DIRECT', so the answer must be checked by type and not
  // converted. The huge string has 99999 * 6 = 599994 characters.
  const struct {
    const char* name;
    std::string script;
    const char* error;  // a part of the error text, when it is certain
  } cases[] = {
      {"infinite loop", "function FindProxyForURL(u, h) { for (;;) {} }", ""},
      {"loop that catches its timeout",
       "function FindProxyForURL(u, h) { for (;;) { try { for (;;) {} } catch (e) {} } }", ""},
      {"endless recursion", "function f() { return f() + 1; } function FindProxyForURL(u, h) { return f(); }",
       "RangeError"},
      {"memory exhaustion", "function FindProxyForURL(u, h) { var s = 'x'; for (;;) s = s + s; }", ""},
      {"long native work", "function FindProxyForURL(u, h) { for (;;) new Array(100000).join('xy'); }", ""},
      {"catastrophic regex",
       "function FindProxyForURL(u, h) { return String(/^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!')); }",
       ""},
      {"loop at load time", "for (;;) {}\nfunction FindProxyForURL(u, h) { return 'DIRECT'; }", ""},
      {"throw", "function FindProxyForURL(u, h) { throw new Error('boom'); }", "boom"},
      {"throws a string with a line break",
       "function FindProxyForURL(u, h) { throw 'first\\nsecond'; }", "first\\nsecond"},
      {"returns a number", "function FindProxyForURL(u, h) { return 42; }", "returned a number"},
      {"returns nothing", "function FindProxyForURL(u, h) {}", "returned undefined"},
      {"returns an object", "function FindProxyForURL(u, h) { return {toString: function () { return 'DIRECT'; }}; }",
       "returned an object"},
      {"returns a huge string", "function FindProxyForURL(u, h) { return new Array(100000).join('PROXY '); }",
       "too long"},
      {"syntax error", "function FindProxyForURL(u, h) { return 'DIRECT' ", "SyntaxError"},
      {"no FindProxyForURL", "var x = 1;", "FindProxyForURL"},
      {"reaches for files", "function FindProxyForURL(u, h) { return require('fs').readFileSync('/etc/passwd'); }",
       "ReferenceError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<std::string> bad;
    // Bounds the wait, so a script that escapes its deadline fails the test and does not hang it.
    ASSERT_TRUE(quenta::test::Finishes([&] { bad = Evaluate(c.script); }));
    ASSERT_TRUE(bad.err) << "returned " << bad.value;
    EXPECT_NE(core::ErrText(bad.err).find(c.error), std::string::npos) << core::ErrText(bad.err);
    // Together with the row that throws a line break, this keeps script text from breaking an
    // error into several lines.
    EXPECT_EQ(core::ErrText(bad.err).find('\n'), std::string::npos) << core::ErrText(bad.err);
    // Runs right after the bad script with no reset in between, so harm left behind by it would
    // show here.
    EXPECT_EQ(RunText("function FindProxyForURL(u, h) { return 'PROXY good.test:1'; }"), "PROXY good.test:1");
  }
}

// Faults of the helper process itself: each is one failed lookup.
TEST_F(HostileScriptTest, HelperFaultsFailOneLookup) {
  // The last two programs use exec, which puts sleep in the shell's own process: ending the helper
  // ends sleep as well. The oversized frame sleeps afterwards so that the error must come from
  // what was read, not from the helper ending.
  const struct {
    const char* name;
    std::string program;  // empty: no such file
    const char* error;
  } cases[] = {
      {"missing", "", "starting the proxy script helper"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "killed by signal 11"},
      {"exits at once", "#!/bin/sh\nexit 0\n", "ended without an answer (exit status 0)"},
      {"oversized frame", "#!/bin/sh\nprintf 'R\\377\\377\\377\\177'\nexec sleep 30\n", "frame of"},
      {"never answers", "#!/bin/sh\nexec sleep 30\n", "no answer before the deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path stays in force until it is set again. If an assertion leaves the loop early, the
    // SetUp of the next test puts the real helper back.
    detail::SetPACHelperPathForTest(c.program.empty() ? tmp.Path() + "/missing"
                                                      : tmp.Write(std::string("helper-") + c.name, c.program, true));
    core::Result<std::string> bad;
    ASSERT_TRUE(quenta::test::Finishes([&] { bad = Evaluate(Returning("'DIRECT'")); }));
    ASSERT_TRUE(bad.err) << "returned " << bad.value;
    EXPECT_NE(core::ErrText(bad.err).find(c.error), std::string::npos) << core::ErrText(bad.err);
  }
  // Back to the built helper, to show that the faults above left nothing behind in the caller.
  detail::SetPACHelperPathForTest(QUENTA_PAC_HELPER_PATH_FOR_TESTS);
  EXPECT_EQ(RunText(Returning("'DIRECT'")), "DIRECT");
}

// The sandbox holds against native attempts: the helper's test mode confines
// itself and then tries one forbidden call, which must end it (SIGSYS).
TEST(PACSandboxTest, ForbiddenCallsEndTheHelper) {
  // The "none" row is the control: the helper confines itself and still exits with 0, so a kill in
  // the other rows is due to the attempted call.
  const struct {
    const char* attempt;
    bool killed;
  } cases[] = {
      {"none", false}, {"open", true}, {"socket", true}, {"connect", true},
      {"execve", true}, {"fork", true}, {"write-stderr", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    // Kept in named strings because argv needs writable character pointers, which must stay valid
    // until posix_spawn has returned.
    std::string arg0 = QUENTA_PAC_HELPER_PATH_FOR_TESTS, arg1 = "--sandbox-probe", arg2 = c.attempt;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so 0 is the only success.
    ASSERT_EQ(posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
      // The signal number tells the sandbox's kill from an ordinary crash such as SIGSEGV.
      EXPECT_EQ(WTERMSIG(status), SIGSYS);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

}  // namespace
}  // namespace quenta::proxy::test
