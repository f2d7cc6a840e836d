// The folder search against korvid-sim: the tree pass (folders named like a
// sequence included), the library search for what the tree misses (files
// below the tree's depth, versions of a stack), results outside the subtree,
// the largest of several matches, one asset for two names, service errors
// that only leave names missing, the requests sent, and the report.
#include "conform/folder_search.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../api/api_fixture.h"
#include "../api/api_sim.h"
#include "core/diag_log.h"

namespace quenta::conform {
namespace {

using api::apitest::ApiSim;
using api::apitest::File;
using api::apitest::OneAccount;
using nlohmann::json;
using Names = std::vector<std::string>;

// Collects the diagnostic lines written while it lives.
class DiagLines {
 public:
  DiagLines() {
    previous_ = core::SetDiagSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~DiagLines() { core::SetDiagSink(std::move(previous_)); }
  DiagLines(const DiagLines&) = delete;
  DiagLines& operator=(const DiagLines&) = delete;

  // The lines that contain text.
  Names With(const std::string& text) {
    std::lock_guard lock(mu_);
    Names out;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  Names lines_;  // guarded by mu_
  core::DiagSink previous_;
};

json folder(const std::string& id, const std::string& name, json children) {
  return {{"id", id}, {"name", name}, {"children", std::move(children)}};
}

// The project's root holds the searched folder "F" and a folder beside it.
// F holds: a folder "shot" (an image sequence stored as a folder), a card
// folder with C003.mov, a version stack whose versions the tree does not
// list, and a chain of 20 folders whose last one holds files one level
// deeper than the tree reaches.
json conformProject(int accountVersion) {
  json chainEnd = folder("d20", "Level 20",
                         {File("deep", "A001C003.mxf", 40), File("deep-lower", "a001c003.mxf", 500)});
  for (int level = 19; level >= 1; --level) {
    chainEnd = folder("d" + std::to_string(level), "Level " + std::to_string(level), {std::move(chainEnd)});
  }
  json stack = {{"id", "takes"},
                {"name", "Takes"},
                {"versions", {File("b002-mov", "B002.mov", 10), File("b002-mxf", "B002.mxf", 20)}}};
  json conform = folder("F", "Conform",
                        {folder("shot-dir", "shot", {File("shot-f1", "shot_0001.dpx", 10)}),
                         folder("cards", "Cards", {File("c003", "C003.mov", 30)}), std::move(stack),
                         File("g007", "G007.mov", 15), std::move(chainEnd)});
  json elsewhere = folder("elsewhere", "Elsewhere", {File("e005", "E005.mov", 50), File("a001-out", "A001C003.mov", 999)});
  return OneAccount(accountVersion, {std::move(conform), std::move(elsewhere)});
}

json searchBody(const std::string& query) {
  return {{"account_id", "acct"}, {"filter", {{"type", "file"}}}, {"shared_projects", true},
          {"page_size", 10},      {"project_id", "proj"},           {"q", query}};
}

// Matched search name -> asset id; each asset must appear once.
std::map<std::string, std::string> matches(const SearchResult& result) {
  std::map<std::string, std::string> out;
  std::map<std::string, int> seen;
  for (const FoundAsset& f : result.Found) {
    out[f.MatchedSearchName] = f->ID;
    EXPECT_EQ(++seen[f->ID], 1) << f->ID << " listed twice";
  }
  return out;
}

TEST(FolderSearchTest, TheTreeThenTheLibrarySearchFindEachName) {
  ApiSim api(conformProject(2));
  DiagLines diag;
  const Names names = {"shot.dpx", "A001C003.mov", "B002.mov", "C003.mov", "C003.mxf",
                       "G007.mov", "G007.mp4", "E005.mov", "Z999.mov"};
  const SearchResult result = Folder(ApiSim::Rest(), "F", "acct", names, api.Client());

  EXPECT_EQ(matches(result), (std::map<std::string, std::string>{
                                 {"shot.dpx", "shot-dir"},      // a folder, extensions ignored on both sides
                                 {"C003.mov", "c003"},          // in the tree; C003.mxf found it again: listed once
                                 {"A001C003.mov", "deep"},      // below the tree, parent in it; case counts
                                 {"B002.mov", "b002-mxf"},      // versions of a stack: the larger of the two
                                 {"G007.mov", "g007"},          // directly in the folder; G007.mp4 found it again
                             }));
  ASSERT_EQ(result.Found.size(), 5u);
  EXPECT_EQ(result.Found[3].MatchedSearchName, "A001C003.mov") << "search finds follow tree finds, in name order";
  EXPECT_EQ(result.Found[4].MatchedSearchName, "B002.mov");
  // E005.mov exists only outside the subtree.
  EXPECT_EQ(result.Missing, (Names{"E005.mov", "Z999.mov"}));

  std::vector<std::string> treeTargets;
  for (const json& r : api.Requests("rest.tree")) treeTargets.push_back(r.value("target", ""));
  EXPECT_EQ(treeTargets, Names{"/v2/assets/F/tree?depth=20"});
  EXPECT_EQ(api.Bodies("rest.search"), (std::vector<json>{searchBody("A001C003"), searchBody("B002"), searchBody("C003"),
                                                          searchBody("G007"), searchBody("E005"), searchBody("Z999")}));
  EXPECT_TRUE(diag.With("").empty()) << diag.With("")[0];
}

TEST(FolderSearchTest, TheFoldersProjectComesOverGraphQlInAGraphQlScope) {
  ApiSim api(conformProject(4));
  const SearchResult result = Folder(ApiSim::GraphQl(), "F", "acct", {"B002.mov"}, api.Client());
  EXPECT_EQ(matches(result), (std::map<std::string, std::string>{{"B002.mov", "b002-mxf"}}));
  EXPECT_EQ(api.Count("graphql.GetAsset"), 1);
  EXPECT_EQ(api.Count("rest.asset"), 0);
  EXPECT_EQ(api.Bodies("rest.search"), std::vector<json>{searchBody("B002")});
}

TEST(FolderSearchTest, ServiceErrorsLeaveNamesMissingWithOneLineEach) {
  ApiSim api(conformProject(2));
  const Names names = {"shot.dpx", "A001C003.mov", "B002.mov"};
  {
    DiagLines diag;
    const SearchResult result = Folder(ApiSim::Rest(), "no-such-folder", "acct", names, api.Client());
    EXPECT_TRUE(result.Found.empty());
    EXPECT_EQ(result.Missing, names);
    EXPECT_EQ(diag.With("[404]").size(), 1u);
    EXPECT_EQ(api.Count("rest.tree"), 0) << "no tree for a folder that cannot be fetched";
  }
  {
    DiagLines diag;
    api.Fault("rest.tree", {{{"status", 200}, {"body", "[1, 2]"}}});
    const SearchResult result = Folder(ApiSim::Rest(), "F", "acct", names, api.Client());
    EXPECT_TRUE(result.Found.empty());
    EXPECT_EQ(result.Missing, names);
    EXPECT_EQ(diag.With("reading the folder tree: expected a JSON object, got array").size(), 1u);
    EXPECT_EQ(api.Count("rest.search"), 0);
  }
  {
    DiagLines diag;
    // The first search fails; the next one still runs.
    api.Fault("rest.search", {{{"status", 400}, {"body", R"({"errors":[{"code":400,"title":"bad query"}]})"}}});
    const SearchResult result = Folder(ApiSim::Rest(), "F", "acct", names, api.Client());
    EXPECT_EQ(matches(result), (std::map<std::string, std::string>{{"shot.dpx", "shot-dir"}, {"B002.mov", "b002-mxf"}}));
    EXPECT_EQ(result.Missing, Names{"A001C003.mov"});
    EXPECT_EQ(diag.With("[400]").size(), 1u);
  }
}

TEST(FolderSearchTest, NamesMatchWithoutExtensionsInListOrder) {
  const Names names = {"A001.mov", "a001.mxf", "A001.mxf", "shot.[0001-0100].dpx", "noext"};
  struct Case {
    std::string asset;
    Match want;
  };
  const std::vector<Case> cases = {
      {"A001.mxf", {true, "A001.mov"}},  // the first name in list order
      {"a001.mov", {true, "a001.mxf"}},  // letter case counts
      {"A001", {true, "A001.mov"}},
      {"A001.mov.bak", {false, ""}},
      {"shot.[0001-0100].exr", {true, "shot.[0001-0100].dpx"}},
      {"noext", {true, "noext"}},
      {"noext.txt", {true, "noext"}},
      {"", {false, ""}},
  };
  for (const Case& c : cases) {
    const Match got = MatchesSearchName(names, c.asset);
    EXPECT_EQ(got.Found, c.want.Found) << c.asset;
    EXPECT_EQ(got.Name, c.want.Name) << c.asset;
  }
}

TEST(FolderSearchTest, TheReportListsFoundAndMissingUnderUnderlinedTitles) {
  auto asset = [](const std::string& type, const std::string& name) {
    auto a = std::make_shared<api::Asset>();
    a->Type = type;
    a->Name = name;
    return a;
  };
  const std::vector<FoundAsset> found = {{asset("folder", "shot"), "shot.dpx"},
                                         {asset("file", "A001C003.mxf"), "A001C003.mov"}};
  // Each "=" line is as long as its title in bytes: the emoji take three.
  EXPECT_EQ(PrettyPrintReport(found, {"E005.mov"}),
            "\n✅ Found 2 files\n"
            "=================\n"
            "(folder) shot\t| matching: shot.dpx\n"
            "(file) A001C003.mxf\t| matching: A001C003.mov\n"
            "\n❌ Missing 1 files\n"
            "===================\n"
            "E005.mov\n");
}

}  // namespace
}  // namespace quenta::conform
