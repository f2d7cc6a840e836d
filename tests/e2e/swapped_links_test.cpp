// Transfers end to end while the local tree changes under them: a folder of
// a download's destination, or a file or folder of an upload, is swapped for
// a symbolic link (or a hard link) to something outside after planning and
// before the part that touches it. The real quenta-worker against korvid-sim;
// a fault script refuses every storage read (downloads) or asset creation
// (uploads) until the swap is done, so no part reaches the local file before
// it, whatever the timing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/download_fixture.h"
#include "e2e/upload_fixture.h"

namespace quenta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::session::file;
using test::session::folder;
using test::session::readFile;
using test::session::service;

// How often needle occurs in text.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The entries of dir a user sees: the hidden data files of downloads left out.
std::vector<std::string> visible(const std::string& dir) {
  std::vector<std::string> names = listing(dir);
  std::erase_if(names, [](const std::string& name) { return name.starts_with("."); });
  return names;
}

// The folder Reels holds two files of its own and the folder Sub with 30
// more. Once planning has created Sub and its placeholders and the parts
// have begun (every read refused with 503 so far), Sub is moved aside and a
// link to a folder outside the destination takes its place; then the reads
// pass.
TEST(SwappedLinksTest, ASubfolderSwappedForALinkFailsItsFilesAndNothingLandsOutside) {
  using test::download::Download;
  json sub = json::array();
  for (int i = 0; i < 30; ++i) {
    sub.push_back(file("s" + std::to_string(i), "take" + std::to_string(i) + ".mov", 3000 + i));
  }
  Download d(service(
      {folder("reels", "Reels", {file("top", "top.mov", 5000), file("end", "end.wav", 700), folder("sub", "Sub", sub)})}));
  const std::string outside = d.Dir() + "/outside";
  fs::create_directories(outside);

  d.control("POST", "/_sim/faults", {{"route", "storage.get"}, {"faults", {{{"status", 503}, {"repeat", 100000}}}}});
  const json reply = d.Request({{"assetIds", {"reels"}}});
  ASSERT_EQ(reply["error"], "") << reply.dump();
  // Planning has left a placeholder for every file of Sub, and the parts
  // have begun.
  const std::string reels = d.Dest() + "/Reels";
  ASSERT_TRUE(d.WaitForState([&](const json&) {
    return fs::is_directory(reels + "/Sub") && visible(reels + "/Sub").size() == 30u &&
           d.Sim().Count("storage.get") >= 1;
  }));
  fs::rename(reels + "/Sub", d.Dir() + "/Sub.moved");
  fs::create_directory_symlink(outside, reels + "/Sub");
  d.control("DELETE", "/_sim/faults");

  const json end = d.WaitForEnd();
  const std::string log = d.Log();
  EXPECT_EQ(end["stats"]["total"], 32) << end.dump();
  EXPECT_EQ(end["stats"]["verified"], 2) << end.dump() << "\n" << log;
  EXPECT_EQ(end["stats"]["error"], 30) << end.dump() << "\n" << log;
  EXPECT_TRUE(listing(outside).empty()) << "written through the link: " << testing::PrintToString(listing(outside));
  const std::vector<std::string> moved = listing(d.Dir() + "/Sub.moved");
  EXPECT_EQ(visible(d.Dir() + "/Sub.moved").size(), 30u);
  for (const std::string& name : moved) {
    EXPECT_EQ(fs::file_size(d.Dir() + "/Sub.moved/" + name), 0u) << name << " was written after the swap";
  }
  EXPECT_EQ(readFile(reels + "/top.mov"), d.Content("top"));
  EXPECT_EQ(readFile(reels + "/end.wav"), d.Content("end"));
  EXPECT_EQ(occurrences(log, reels + "/Sub is a symbolic link"), 30u) << log;
  EXPECT_EQ(occurrences(log, "Completed & verified"), 2u) << log;
  // No line reports a file below Sub as completed.
  std::vector<std::string> completedBelowSub;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Completed") != std::string::npos && line.find(reels + "/Sub/") != std::string::npos) {
      completedBelowSub.push_back(line);
    }
  }
  EXPECT_TRUE(completedBelowSub.empty()) << testing::PrintToString(completedBelowSub);
  EXPECT_EQ(d.Stop(), 3);
}

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Text of size bytes that names what it is, so that it can be found in a
// request body.
std::string marked(const std::string& mark, std::size_t size) {
  std::string out;
  while (out.size() < size) out += mark + " ";
  out.resize(size);
  return out;
}

// An upload of the folder Trip and of one file beside it. Once planning has
// recorded every file, and before the service has created any asset (so
// before any part reads a byte), the tree changes: a file of Trip becomes a
// link to a file outside the allowed root, another a hard link to one, the
// folder Trip/Sub a link to a folder outside, and the file given by itself a
// link as well. Only the file left alone is sent; no byte from outside
// reaches storage.
TEST(SwappedLinksTest, AnUploadSendsNothingFromOutsideWhenItsFilesAreSwappedForLinks) {
  using test::upload::Upload;
  Upload u(test::upload::uploadService());
  const std::string trip = u.Src() + "/Trip";
  const std::string outside = u.Dir() + "/outside";
  // The outside files have the planned sizes: nothing short of the swap
  // itself gives them away.
  writeText(trip + "/a.mov", marked("planned-a", 3000));
  writeText(trip + "/b.mov", marked("planned-b", 3000));
  writeText(trip + "/h.mov", marked("planned-h", 3000));
  writeText(trip + "/Sub/c.mov", marked("planned-c", 3000));
  writeText(u.Src() + "/d.mov", marked("planned-d", 3000));
  writeText(outside + "/secret.mov", marked("outside-secret", 3000));
  writeText(outside + "/hard.mov", marked("outside-hard", 3000));
  writeText(outside + "/Sub/c.mov", marked("outside-sub", 3000));
  writeText(outside + "/d.mov", marked("outside-d", 3000));

  u.RefuseEvery("rest.create_child", 500);
  const json reply = u.Request({trip, u.Src() + "/d.mov"});
  ASSERT_EQ(reply["error"], "") << reply.dump();

  fs::remove(trip + "/a.mov");
  fs::create_symlink(outside + "/secret.mov", trip + "/a.mov");
  fs::remove(trip + "/h.mov");
  ASSERT_EQ(::link((outside + "/hard.mov").c_str(), (trip + "/h.mov").c_str()), 0);
  fs::rename(trip + "/Sub", u.Dir() + "/Sub.moved");
  fs::create_directory_symlink(outside + "/Sub", trip + "/Sub");
  fs::remove(u.Src() + "/d.mov");
  fs::create_symlink(outside + "/d.mov", u.Src() + "/d.mov");
  u.control("DELETE", "/_sim/faults");

  const json end = u.WaitForEnd();
  const std::string log = u.Log();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << log;
  EXPECT_EQ(end["stats"]["error"], 4) << end.dump() << "\n" << log;
  EXPECT_EQ(u.Content(u.AssetOf(trip + "/b.mov")), marked("planned-b", 3000));

  const json puts = u.control("GET", "/_sim/requests?name=storage.put&limit=1000");
  EXPECT_EQ(puts.size(), 1u) << "only the part of the file left alone was sent";
  for (const json& put : puts) {
    const std::string body = put.value("body", "");
    for (const std::string mark : {"outside-secret", "outside-hard", "outside-sub", "outside-d"}) {
      EXPECT_EQ(body.find(mark), std::string::npos) << mark << " was sent to " << put.value("target", "");
    }
  }
  EXPECT_NE(log.find(trip + "/a.mov is a symbolic link"), std::string::npos) << log;
  EXPECT_NE(log.find(trip + "/Sub is a symbolic link"), std::string::npos) << log;
  EXPECT_NE(log.find(u.Src() + "/d.mov is a symbolic link"), std::string::npos) << log;
  EXPECT_NE(log.find(trip + "/h.mov is no longer the file planned"), std::string::npos) << log;
  EXPECT_EQ(u.Stop(), 3);
}

}  // namespace
}  // namespace quenta
