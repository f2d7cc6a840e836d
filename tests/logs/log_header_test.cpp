// Log file names and the job log header: the name rule, the header's lines,
// and the proxy block in each proxy situation, where no password may ever
// show in clear.
#include <gtest/gtest.h>

#include <regex>

#include "logs/file_logger.h"
#include "logs/log_header.h"
#include "net/environment.h"
#include "proxy/manager.h"
#include "logs_test_support.h"

namespace quenta::logs::test {
namespace {

using std::chrono::system_clock;

class LogFilenameTest : public LogsTest {};

TEST_F(LogFilenameTest, NameWithoutExtensionCleanedThenLocalTime) {
  struct Case {
    const char* job;
    const char* name;
  };
  // Only the last extension goes, so "archive.tar.gz" keeps ".tar". It must be sought after the
  // last slash and before slashes become hyphens: "take1.0/clip" has none, but cleaned first it
  // would read "take1.0-clip" and be cut to "take1". A name that is nothing but an extension
  // leaves no text and becomes "Untitled".
  const Case cases[] = {
      {"Interview.mov", "Interview 2026-Jan-31 17-05-09.log"},
      {"archive.tar.gz", "archive.tar 2026-Jan-31 17-05-09.log"},
      {"take1.0/clip", "take1.0-clip 2026-Jan-31 17-05-09.log"},
      {"folder.v2/clip.mov", "folder.v2-clip 2026-Jan-31 17-05-09.log"},
      {"a:b.mov", "a-b 2026-Jan-31 17-05-09.log"},
      {"no extension", "no extension 2026-Jan-31 17-05-09.log"},
      {"", "Untitled 2026-Jan-31 17-05-09.log"},
      {".mov", "Untitled 2026-Jan-31 17-05-09.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::createLogFilename(c.job, Jan31At140509UTC()), c.name) << c.job;
  }

  // Local time: the day without a leading zero, English month names, and the
  // zone's offset carrying the date over into the next year.
  const auto march6 = Jan31At140509UTC() + std::chrono::hours(24 * 33 + 11);  // 2026-03-06 01:05:09 UTC
  // 33 days after 31 January is 5 March, and 11 more hours turn 14:05:09 into 01:05:09 on the 6th.
  // The zone adds three hours, giving 04-05-09.
  EXPECT_EQ(detail::createLogFilename("x", march6), "x 2026-Mar-6 04-05-09.log");
  const auto newYear = system_clock::from_time_t(1798756200);  // 2026-12-31 22:30:00 UTC
  EXPECT_EQ(detail::createLogFilename("x", newYear), "x 2027-Jan-1 01-30-00.log");

  // This call reads the real clock, so only the form is matched; the day may have one digit or
  // two.
  EXPECT_TRUE(std::regex_match(CreateLogFilename("Interview.mov"),
                               std::regex(R"(Interview \d{4}-[A-Z][a-z]{2}-\d{1,2} \d\d-\d\d-\d\d\.log)")));
}

class LogHeaderTest : public LogsTest {
 protected:
  // The proxy block for setting, with the system settings scutil prints
  // (none: scutil cannot be run).
  std::string Block(const std::string& setting, const char* scutilOutput) {
    // Proxy state is global to the process, so it is cleared first; otherwise a setting or
    // detection from the previous case could show in this block.
    proxy::detail::ResetForTest();
    proxy::test::FakeScutil scutil(tmp, env);
    scutil.Remove();  // Init("auto") then detects nothing and tests nothing
    proxy::Init(setting);
    // The output is supplied after Init, so the settings shown are those read while the block is
    // being built. The fake must stay alive until GetProxySettings returns.
    if (scutilOutput != nullptr) scutil.Prints(scutilOutput);
    return GetProxySettings();
  }

  // The answer goes unescaped into a JavaScript string, so it must hold no double quote or
  // backslash. The file name is fixed, which is why a test needing a second script writes that one
  // under another name.
  std::string PACFile(const std::string& answer) {
    return "file://" + tmp.Write("proxy.pac", "function FindProxyForURL(url, host) { return \"" + answer + "\"; }");
  }
};

#ifdef __APPLE__
constexpr const char* kPlatform = "mac";
#else
constexpr const char* kPlatform = "linux";
#endif

TEST_F(LogHeaderTest, ClientPlatformZoneThenProxyBlock) {
  proxy::Init("");
  // The space after the closing parenthesis is part of the expected text, and the block ends
  // without a newline.
  EXPECT_EQ(detail::getLogHeader(Jan31At140509UTC()),
            std::string("Korvid Quenta - 1.4.2 (") + kPlatform +
                ") \nClient timezone: XYZ\nProxy Settings\nApp proxy: No proxy");

  // With no client identifier, both the name and the version disappear, leaving two spaces in a
  // row before the parenthesis.
  net::SetKorvidClientID("");
  EXPECT_EQ(detail::getLogHeader(Jan31At140509UTC()),
            std::string("Korvid  (") + kPlatform + ") \nClient timezone: XYZ\nProxy Settings\nApp proxy: No proxy");
}

TEST_F(LogHeaderTest, ProxyBlockInEachSituation) {
  const std::string pw(kPassword);
  // The mask has one star per character of the password.
  const std::string stars(kPassword.size(), '*');
  const char* kNoProxies = "<dictionary> {\n  HTTPEnable : 1\n  ExceptionsList : <array> {\n  }\n}\n";
  // Lists HTTP, HTTPS, SOCKS, but the block must show HTTPS, SOCKS, HTTP: the order is fixed and
  // does not follow the settings.
  const char* kAllThree =
      "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : 10.0.0.1\n"
      "  HTTPSEnable : 1\n  HTTPSPort : 3129\n  HTTPSProxy : 10.0.0.2\n"
      "  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy : 10.0.0.3\n}\n";
  const char* kHTTPOnly = "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : 10.0.0.1\n}\n";
  const std::string pacAnswer = PACFile("PROXY bob:" + pw + "@pac-proxy.test:8080; DIRECT");
  const std::string pacDirect = tmp.Write("direct.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  // An HTTPS proxy is enabled beside the script, yet no expected block lists it: a configured
  // script takes the place of the fixed system proxies, even when it answers DIRECT.
  const auto pacSettings = [](const std::string& address) {
    return "<dictionary> {\n  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : " + address +
           "\n  HTTPSEnable : 1\n  HTTPSPort : 3129\n  HTTPSProxy : 10.0.0.2\n}\n";
  };
  const std::string withPAC = pacSettings(pacAnswer);
  const std::string withDirectPAC = pacSettings("file://" + pacDirect);
  const std::string missingPAC = pacSettings("file://" + tmp.Path() + "/missing.pac");
  // Relies on nothing listening on port 1 of the local host, so that fetching the script fails.
  const std::string securedPAC = pacSettings("http://bob:" + pw + "@127.0.0.1:1/proxy.pac");

  struct Case {
    const char* name;
    std::string setting;
    // Only borrowed: the strings behind withPAC and withDirectPAC must outlive the table.
    const char* scutil;  // null: no scutil
    std::string block;   // after "Proxy Settings\n"
  };
  // Two cases go beyond a plain address: one repeats the password in the path, where it must be
  // masked as well, and one has a space in the host, so masking cannot depend on the address being
  // parsed.
  const Case cases[] = {
      {"no proxy", "", nullptr, "App proxy: No proxy"},
      {"auto, settings unreadable", "auto", nullptr, "App proxy: auto\nNo system proxies detected"},
      {"auto, no system proxies", "auto", kNoProxies, "App proxy: auto\nNo system proxies detected"},
      {"auto, system proxies in order", "auto", kAllThree,
       "App proxy: auto\nDetected HTTPS Proxy: http://10.0.0.2:3129\nDetected SOCKS Proxy: socks5://10.0.0.3:1080\n"
       "Detected HTTP Proxy: http://10.0.0.1:3128"},
      {"fixed with password", "http://bob:" + pw + "@proxy.test:3128", nullptr,
       "App proxy: http://bob:" + stars + "@proxy.test:3128"},
      {"fixed with password, also a system proxy", "http://bob:" + pw + "@proxy.test:3128/" + pw, kHTTPOnly,
       "App proxy: http://bob:" + stars + "@proxy.test:3128/" + stars + "\nDetected HTTP Proxy: http://10.0.0.1:3128"},
      {"unparseable fixed with password", "http://bob:" + pw + "@proxy test:3128", nullptr,
       "App proxy: http://bob:" + stars + "@proxy test:3128"},
      {"proxy script names a proxy", "auto", withPAC.c_str(),
       "App proxy: auto\nProxy configuration: " + pacAnswer + "\nDetected proxy: //bob:" + stars +
           "@pac-proxy.test:8080"},
      {"proxy script says DIRECT", "auto", withDirectPAC.c_str(),
       "App proxy: auto\nProxy configuration: file://" + pacDirect + "\nDIRECT proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string block = Block(c.setting, c.scutil);
    EXPECT_EQ(block, "Proxy Settings\n" + c.block);
    EXPECT_EQ(block.find(pw), std::string::npos);
  }

  // A failed script lookup ends the block there, and is also a diagnostic.
  struct Failed {
    const char* name;
    std::string settings;
    std::string address;  // as shown
  };
  const Failed failed[] = {
      {"missing script", missingPAC, "file://" + tmp.Path() + "/missing.pac"},
      {"script address with password", securedPAC, "http://bob:" + stars + "@127.0.0.1:1/proxy.pac"},
  };
  for (const auto& f : failed) {
    SCOPED_TRACE(f.name);
    // Cleared for each case, so a message left by the previous one cannot satisfy the check below.
    diag.Clear();
    const std::string block = Block("auto", f.settings.c_str());
    const std::string head = "Proxy Settings\nApp proxy: auto\nProxy configuration: " + f.address + "\n";
    ASSERT_TRUE(block.starts_with(head)) << block;
    const std::string last = block.substr(head.size());
    EXPECT_TRUE(last.starts_with("Error looking up PAC: ")) << last;
    EXPECT_EQ(last.find('\n'), std::string::npos) << last;
    // "Error looking up PAC: " is 22 characters long, so the rest is the cause, which the
    // diagnostic must repeat after its own opening words.
    EXPECT_TRUE(diag.Has("Error looking up proxy " + last.substr(22))) << last;
    // The whole block is searched, because the cause at its end could quote the script's address
    // with the password in it.
    EXPECT_EQ(block.find(pw), std::string::npos);
  }
}

TEST_F(LogHeaderTest, MaskingWorksOnTextThatDoesNotParse) {
  struct Case {
    const char* text;
    const char* url;
    const char* masked;
  };
  // Both forms of a password are masked: "p%40ss" in the address and its decoded "p@ss" elsewhere,
  // each with four stars, the decoded length. Characters count, not bytes, so "pä" gets two stars
  // though it takes three bytes in UTF-8. A user name without a password stays as it is.
  const Case cases[] = {
      {"auto", "auto", "auto"},
      {"http://proxy.test:3128", "http://proxy.test:3128", "http://proxy.test:3128"},
      {"http://bob@proxy.test:3128", "http://bob@proxy.test:3128", "http://bob@proxy.test:3128"},
      {"via http://u:p%40ss@h:1 (p@ss)", "http://u:p%40ss@h:1", "via http://u:****@h:1 (****)"},
      {"bob:pw@proxy.test:3128", "bob:pw@proxy.test:3128", "bob:**@proxy.test:3128"},
      {"parse \"http://u:pä@bad host\"", "http://u:pä@bad host", "parse \"http://u:**@bad host\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::maskURLPassword(c.text, c.url), c.masked) << c.text;
  }
}

TEST_F(LogHeaderTest, JobLogBeginsWithTheHeaderEntry) {
  const std::string block = Block("auto", nullptr);
  // Stops here if the proxy state is not the expected one, since the lines compared below contain
  // this same block.
  ASSERT_EQ(block, "Proxy Settings\nApp proxy: auto\nNo system proxies detected");
  const std::string id = NewID();
  auto [log, err] = createLoggerIfDoesntExist(id, Folder(), CreateLogFilename("Interview.mov"));
  ASSERT_FALSE(err) << core::ErrText(err);
  // As the planners write it.
  log->Printf("%s\n\n", GetLogHeader() + "\nAccount version: " + std::to_string(2));
  const std::string content = ReadFile(GetLogFilePath(log));
  // The last, empty line stands for the second newline of the format, which leaves a blank line
  // after the header.
  const std::vector<std::string> lines = {
      std::string("Korvid Quenta - 1.4.2 (") + kPlatform + ") ",
      "Client timezone: XYZ",
      "Proxy Settings",
      "App proxy: auto",
      "No system proxies detected",
      "Account version: 2",
      "",
  };
  std::string expected;
  for (const auto& l : lines) expected += l + "\n";
  ASSERT_TRUE(HasStamp(content)) << content;
  // The stamp, such as "2026/01/31 17:05:09 ", takes 20 characters. Comparing all the rest also
  // shows that no later line of the header has a stamp.
  EXPECT_EQ(content.substr(20), expected);
  Close(id);
}

}  // namespace
}  // namespace quenta::logs::test
