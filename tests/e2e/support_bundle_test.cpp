// "generate-support-bundle" against the real quenta-worker, whose home
// folder is a temporary one: the reply names a ZIP file on its Desktop, a
// Desktop that cannot take the file gets an error reply and the notice 950,
// and a request that cannot be read gets the notice 510 and no reply.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/session_fixture.h"

namespace quenta {
namespace {

using namespace test::session;  // NOLINT: the fixture's vocabulary
using test::TempDir;

// The entry names of the archive at path and the content of one entry;
// fails the test when it does not open as a consistent archive.
std::vector<std::string> ZipNames(const std::string& path, const std::string& entry, std::string& content) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "not a ZIP archive: " << path << " (libzip error " << error << ")";
    return {};
  }
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    names.emplace_back(st.name);
    if (names.back() != entry) continue;
    content.resize(st.size);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr || zip_fread(file, content.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      ADD_FAILURE() << "cannot read " << entry;
    }
    if (file != nullptr) zip_fclose(file);
  }
  zip_discard(archive);
  return names;
}

// A worker whose HOME is a temporary folder.
class BundleSession {
 public:
  BundleSession() : session_(service(json::array()), {{"HOME", home_.path()}}) {}

  const TempDir& Home() const { return home_; }
  Session& Worker() { return session_; }

 private:
  TempDir home_;
  Session session_;
};

TEST(SupportBundleCommandTest, TheReplyNamesTheBundleOnTheDesktopOrTheFailure) {
  BundleSession b;
  b.Home().MakeDir("Desktop");
  b.Home().WriteFile("Library/Logs/Korvid Quenta/app.log", "started\n");
  Session& s = b.Worker();

  const json ok = s.Ask("generate-support-bundle", "bundle-1", {{"appVersion", "3.1.4"}});
  EXPECT_EQ(ok["error"], "") << ok.dump();
  const std::string path = ok.value("bundlePath", "");
  const std::string prefix = b.Home() / "Desktop/Korvid-Quenta-Support-Bundle_";
  EXPECT_TRUE(path.starts_with(prefix) && path.ends_with(".zip")) << path;
  std::string report;
  EXPECT_EQ(ZipNames(path, "system-info.txt", report),
            (std::vector<std::string>{"Korvid Quenta/app.log", "system-info.txt"}));
  EXPECT_NE(report.find("\nQuenta App Version: 3.1.4\n"), std::string::npos) << report;

  // A file where the Desktop folder should be.
  fs::remove_all(b.Home() / "Desktop");
  b.Home().WriteFile("Desktop", "not a folder");
  const json failed = s.Ask("generate-support-bundle", "bundle-2", {{"appVersion", "3.1.4"}});
  const std::string error = failed.value("error", "");
  EXPECT_TRUE(error.starts_with("could not create bundle file: open " + prefix)) << failed.dump();
  EXPECT_TRUE(error.ends_with(".zip: Not a directory")) << failed.dump();
  EXPECT_EQ(failed["bundlePath"], "");
  ASSERT_TRUE(s.Next([](const json& e) { return e["type"] == "message"; }));
  EXPECT_EQ(s.Seen("message"),
            (std::vector<json>{{{"type", "error"}, {"title", "Support bundle failed"}, {"message", error}, {"code", 950}}}));
  EXPECT_EQ(s.Stop(), 3);
}

TEST(SupportBundleCommandTest, AnUnreadableRequestGetsTheNotice510AndNoReply) {
  BundleSession b;
  b.Home().MakeDir("Desktop");
  Session& s = b.Worker();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"responseEvent":"bad-reply","data":"3.1.4"})",
       R"(json: cannot unmarshal string into field "data" of type GenerateSupportBundle)"},
      {R"({"responseEvent":"bad-reply","data":{"appVersion":3}})",
       R"(json: cannot unmarshal number into field "appVersion" of type string)"},
      {R"({"responseEvent":7})", R"(json: cannot unmarshal number into field "responseEvent" of type string)"},
      {"[]", "json: cannot unmarshal array into value of type GenerateSupportBundleWithResponse"},
  };
  for (const auto& [payload, message] : cases) {
    SCOPED_TRACE(payload);
    s.Send("generate-support-bundle", payload);
    json notice;
    ASSERT_TRUE(s.Next([&](const json& e) {
      if (e["type"] != "message") return false;
      notice = e["data"];
      return true;
    }));
    EXPECT_EQ(notice, (json{{"type", "error"}, {"title", "Support bundle failed"}, {"message", message}, {"code", 510}}));
  }
  // The worker still answers, and never answered the unreadable requests.
  EXPECT_EQ(s.Ask("generate-support-bundle", "good-reply", {{"appVersion", "3.1.4"}})["error"], "");
  EXPECT_TRUE(s.Seen("bad-reply").empty());
  EXPECT_EQ(s.Stop(), 3);
}

}  // namespace
}  // namespace quenta
