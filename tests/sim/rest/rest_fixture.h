// The state the REST tests run against: a version-2 account with folders
// large enough to page, media of every kind, a version stack and review
// links, plus a second account whose assets must stay out of reach.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sim::test {

// Builds one JSON document in which accounts, teams, projects, users and review links refer to
// each other by id. The asset trees are put together from the inside out and then hung on their
// projects. File names in the big folder are zero-padded so that sorting by text matches sorting
// by number: f002.mov comes before f010.mov. The tests count on exact ids, sizes and totals, so a
// change here moves their expected values.
inline std::string fileName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%03d.mov", i);
  return buf;
}

inline nlohmann::json RestFixture() {
  using nlohmann::json;
  json big = json::array();
  // 160 files make one page of 150 and one of 10. Sizes grow with the index, from 1000 to 1159, so
  // sorting by size gives the same order as sorting by name.
  for (int i = 0; i < 160; ++i)
    big.push_back({{"id", "big-" + std::to_string(i)}, {"name", fileName(i)}, {"size", 1000 + i}});
  json drop = json::array();
  // With one foreign id added, these 100 make the 101 ids that the batch delete test sends in
  // groups of 49, 49 and 3.
  for (int i = 0; i < 100; ++i)
    drop.push_back({{"id", "drop-" + std::to_string(i)}, {"name", "take" + std::to_string(i) + ".mov"}, {"size", 10}});
  auto folder = [](const char* id, const char* name, json children) {
    return json{{"id", id}, {"type", "folder"}, {"name", name}, {"children", std::move(children)}};
  };
  // No type is set; the records the server returns for these entries say "file".
  auto file = [](const char* id, const char* name, int size) {
    return json{{"id", id}, {"name", name}, {"size", size}};
  };

  json clip = file("clip", "clip.mov", 2000);
  clip["frames"] = 48;
  // The numbers are sizes in bytes: downloading h264_720 yields 200 bytes.
  clip["transcodes"] = {{"h264_360", 100}, {"h264_720", 200}, {"image_small", 7}};
  json still = file("still", "still.png", 500);
  still["transcodes"] = {{"image_full", 50}};
  json doc = file("doc", "doc.pdf", 400);
  doc["transcodes"] = {{"pdf_proxy", 30}};
  json marked = file("marked", "marked.mov", 100);
  marked["session_watermarked"] = true;
  marked["no_original"] = true;
  json pending = file("pending", "pending.mov", 12 << 20);
  pending["incomplete"] = true;
  // Versions are listed oldest first; the tests expect the last one, v2, as the cover.
  json stack = {{"id", "stack"},
                {"type", "version_stack"},
                {"name", "Cut"},
                {"versions", json::array({file("v1", "cut_v1.mov", 110), file("v2", "cut_v2.mov", 120)})}};
  json nested = folder("nested", "Nested",
                       json::array({folder("inner", "Inner", json::array({file("deep", "deep.mov", 300)})),
                                    file("top", "top.wav", 200)}));
  json tree = {{"id", "root-2"},
               {"children", json::array({folder("big", "Big", big), folder("drop", "Drop", drop), nested, clip, still,
                                         doc, marked, pending, stack})}};
  // The second account's tree. xfolder starts empty so that a test can prove a refused create left
  // nothing in it.
  json other = {{"id", "root-x"},
                {"children", json::array({file("secret", "secret.mov", 10), folder("xfolder", "X", json::array())})}};
  // In nlohmann::json a brace list becomes an object when each element is a pair starting with a
  // string, and an array otherwise. That is why the lists of accounts, teams and users below turn
  // into arrays of objects.
  return json{
      {"seed", 11},
      {"accounts",
       {{{"id", "acc-2"},
         {"version", 2},
         {"display_name", "Two"},
         {"plan", {{"id", "plan-pro"}, {"lifetime_file_limit", 5000}}},
         {"subscription", {{"total_storage_limit", 1000000000}}}},
        {{"id", "acc-x"}, {"version", 2}, {"display_name", "Elsewhere"}}}},
      {"teams",
       {{{"id", "team-2"}, {"account", "acc-2"}, {"name", "Team Two"}}, {{"id", "team-x"}, {"account", "acc-x"}}}},
      {"projects",
       {{{"id", "proj-2"}, {"team", "team-2"}, {"name", "Project Two"}, {"tree", tree}},
        {{"id", "proj-x"}, {"team", "team-x"}, {"name", "Other"}, {"tree", other}}}},
      {"users",
       {{{"id", "user-2"}, {"account", "acc-2"}, {"refresh_token", "rt-2"}},
        {{"id", "user-x"}, {"account", "acc-x"}, {"refresh_token", "rt-x"}}}},
      {"review_links",
       {{{"id", "link-open"}, {"project", "proj-2"}, {"items", {"clip", "nested", "stack"}}},
        {{"id", "link-pw"}, {"project", "proj-2"}, {"password", "s3cret"}, {"items", {"still"}}},
        {{"id", "link-nodl"}, {"project", "proj-2"}, {"downloading_enabled", false}, {"items", {"clip"}}}}},
  };
}

}  // namespace sim::test
