// The built-in demo: a short-film project on a REST account and a small
// launch campaign on a GraphQL account, about 1.5 GB of media in all, with
// proxies, a version stack, a watermarked clip, a review link and two users.
#include <string>

#include "store/fixture.h"

namespace sim::store {

namespace {

using nlohmann::json;

// Sizes are decimal megabytes, and the 64-bit type carries over to the products below: 384 * kMB +
// 211'338 is 384,211,338 bytes.
constexpr std::int64_t kMB = 1000 * 1000;

// Video proxies roughly in the proportions a 4K camera original yields.
json videoProxies(std::int64_t size, bool full) {
  // Integer division drops the remainder. A cut of 96,020,448 bytes gets 2,000,426 bytes at 360
  // lines and 6,001,278 at 720.
  json t = {{"h264_360", size / 48}, {"h264_720", size / 16}};
  // Camera clips pass true and get four proxies; the cuts and the teaser pass false and stay with
  // the two above. For a clip of 384,211,338 bytes these two come to 2,401,320 and 48,026,417
  // bytes.
  if (full) {
    t["video_h264_180"] = size / 160;
    t["h264_1080_best"] = size / 8;
  }
  return t;
}

// The shot argument ends up as inserted_at, so it must be a time the fixture reader can parse. The
// proxy sizes follow from size, so changing a clip's size changes its proxies too.
json clip(const char* id, const char* name, std::int64_t size, std::int64_t frames, const char* shot) {
  return {{"id", id},
          {"name", name},
          {"size", size},
          {"frames", frames},
          {"filetype", "video/quicktime"},
          {"inserted_at", shot},
          {"transcodes", videoProxies(size, true)}};
}

// Holds just the members the plain files share. Callers add frames or transcodes to the result by
// subscript, which inserts the missing member.
json file(const char* id, const char* name, std::int64_t size, const char* at) {
  return {{"id", id}, {"name", name}, {"size", size}, {"inserted_at", at}};
}

// Folders are objects with children and files are objects with a size. The hl- prefix keeps these
// ids apart from the pl- ids of launchTree.
json harborLightsTree() {
  json footage = {{"id", "hl-footage"},
                  {"name", "01_Footage"},
                  {"children",
                   {{{"id", "hl-day01"},
                     {"name", "Day_01"},
                     {"children",
                      {clip("hl-a001-c003", "A001_C003_0812.mov", 384 * kMB + 211'338, 3'126, "2024-08-12T18:04:11Z"),
                       clip("hl-a001-c007", "A001_C007_0812.mov", 286 * kMB + 90'417, 2'310, "2024-08-12T18:06:52Z")}}},
                    {{"id", "hl-day02"}, {"name", "Day_02"}, {"children", {[] {
                                                                // The client asked that this take never leave the
                                                                // service in full quality: only its proxies may be
                                                                // fetched.
                                                                json c = clip("hl-b001-c002", "B001_C002_0813.mov",
                                                                              168 * kMB + 5'021, 1'402,
                                                                              "2024-08-13T16:40:03Z");
                                                                // Both flags are added to the finished clip because
                                                                // clip has no parameters for them. The lambda is
                                                                // called on the spot, so the changed object can
                                                                // stand inside the initializer.
                                                                c["session_watermarked"] = true;
                                                                c["no_original"] = true;
                                                                return c;
                                                              }()}}}}}};
  // The sound files have neither frames nor transcodes, so the demo also covers files with nothing
  // but an original.
  json audio = {{"id", "hl-audio"},
                {"name", "02_Audio"},
                {"children",
                 {file("hl-sc01-t01", "SC01_T01.wav", 48 * kMB + 1'204, "2024-08-12T19:12:40Z"),
                  file("hl-sc01-t02", "SC01_T02.wav", 52 * kMB + 77'310, "2024-08-12T19:13:02Z"),
                  file("hl-room-tone", "Room_Tone.wav", 21 * kMB + 660'512, "2024-08-12T19:20:15Z")}}};
  json graphics = {{"id", "hl-graphics"},
                   {"name", "03_Graphics"},
                   {"children",
                    {[] {
                       json f = file("hl-title-card", "title_card.png", 6 * kMB + 301'227, "2024-08-20T10:02:33Z");
                       // Two pairs that start with a string make a JSON object: image_full of
                       // 2,114,040 bytes and image_small of 310,556.
                       f["transcodes"] = {{"image_full", 2 * kMB + 114'040}, {"image_small", 310'556}};
                       return f;
                     }(),
                     file("hl-lower-third", "lower_third.psd", 38 * kMB + 950'001, "2024-08-20T10:05:47Z"),
                     [] {
                       json f = file("hl-poster", "poster_v3.png", 4 * kMB + 880'190, "2024-08-21T09:15:00Z");
                       // The double braces matter. The outer list holds one pair and becomes an
                       // object; with single braces it would be an array of a string and a number.
                       f["transcodes"] = {{"image_full", 1 * kMB + 702'334}};
                       return f;
                     }()}}};
  // The versions differ in id, name, size and time but share one frame count.
  auto cut = [](const char* id, const char* name, std::int64_t size, const char* at) {
    return json{{"id", id},         {"name", name},      {"size", size},
                {"frames", 14'580}, {"inserted_at", at}, {"transcodes", videoProxies(size, false)}};
  };
  // The stack has an id of its own, hl-cut, which the review link in DemoFixture names. Its cover
  // refers to a version by id, so it must be changed along with the ids in the list.
  json exports = {{"id", "hl-exports"},
                  {"name", "04_Exports"},
                  {"children",
                   {{{"type", "version_stack"},
                     {"id", "hl-cut"},
                     {"name", "HarborLights_Cut.mp4"},
                     {"versions",
                      {cut("hl-cut-v1", "HarborLights_Cut_v1.mp4", 96 * kMB + 20'448, "2024-09-02T14:00:00Z"),
                       cut("hl-cut-v2", "HarborLights_Cut_v2.mp4", 98 * kMB + 310'002, "2024-09-09T14:00:00Z"),
                       cut("hl-cut-v3", "HarborLights_Cut_v3.mp4", 102 * kMB + 4'716, "2024-09-16T14:00:00Z")}},
                     {"cover", "hl-cut-v3"}}}}};
  // The script and the model below go straight under the root, next to the folders.
  json script = file("hl-script", "HarborLights_Script.pdf", 1 * kMB + 208'771, "2024-07-30T08:30:00Z");
  script["transcodes"] = {{"pdf_proxy", 904'112}};
  json model = file("hl-lighthouse", "lighthouse_set.usdz", 24 * kMB + 400'016, "2024-08-05T12:45:00Z");
  model["transcodes"] = {{"usdz_conversion", 18 * kMB + 12'009}};
  // The root has an id but no name. The parts are copied into the children array in this order.
  return {{"id", "hl-root"}, {"children", {footage, audio, graphics, exports, script, model}}};
}

// One folder holds all three files. None of them comes from clip, so they have no filetype member,
// and the teaser's frames are added by hand.
json launchTree() {
  json teaser = file("pl-teaser", "Launch_Teaser.mp4", 64 * kMB + 31'905, "2024-10-01T09:00:00Z");
  teaser["frames"] = 1'440;
  // The proxies are taken from the round 64 MB, not the exact size, which gives 1,333,333 and
  // 4,000,000 bytes.
  teaser["transcodes"] = videoProxies(64 * kMB, false);
  json boards = file("pl-storyboard", "Storyboard.pdf", 3 * kMB + 118'007, "2024-09-25T15:30:00Z");
  boards["transcodes"] = {{"pdf_proxy", 2 * kMB + 4'410}};
  json logo = file("pl-logo", "logo.png", 2 * kMB + 1'337, "2024-09-25T15:31:00Z");
  // The full image is as large as the original, 2,001,337 bytes.
  logo["transcodes"] = {{"image_full", 2 * kMB + 1'337}, {"image_small", 88'902}};
  return {{"id", "pl-root"},
          {"children", {{{"id", "pl-campaign"}, {"name", "Campaign"}, {"children", {teaser, boards, logo}}}}}};
}

}  // namespace

// Builds the document in the form LoadFixture reads, so a new member must also be allowed by the
// reader's Only lists. Records refer to one another by id: teams and users to accounts, projects
// to teams, the review link to a project and its assets. Renaming an id means changing its
// references as well, or loading fails.
json DemoFixture() {
  // No owners, storage or file counts are given, so the loader fills them in: demo becomes the
  // owner of acct-northwind, and demo-v4 of acct-meridian.
  return {
      {"seed", 2024},
      {"accounts",
       {{{"id", "acct-northwind"},
         {"version", 2},
         {"display_name", "Northwind Pictures"},
         {"plan", {{"id", "plan-team"}, {"enterprise", false}, {"lifetime_file_limit", 10'000}}},
         {"subscription", {{"id", "sub-northwind"}, {"total_storage_limit", 2'000'000'000'000}}},
         {"inserted_at", "2023-03-14T09:00:00Z"}},
        {{"id", "acct-meridian"},
         {"version", 4},
         {"display_name", "Meridian Studio"},
         {"plan", {{"id", "plan-enterprise"}, {"enterprise", true}}},
         {"subscription", {{"id", "sub-meridian"}}},
         {"inserted_at", "2022-11-02T09:00:00Z"}}}},
      {"teams",
       {{{"id", "team-northwind"}, {"account", "acct-northwind"}, {"name", "Northwind Post"}},
        {{"id", "team-meridian"}, {"account", "acct-meridian"}, {"name", "Meridian Creative"}}}},
      {"projects",
       {{{"id", "proj-harbor-lights"},
         {"team", "team-northwind"},
         {"name", "Harbor Lights (Short Film)"},
         {"inserted_at", "2024-07-29T08:00:00Z"},
         {"tree", harborLightsTree()}},
        {{"id", "proj-launch"},
         {"team", "team-meridian"},
         {"name", "Product Launch"},
         {"inserted_at", "2024-09-20T08:00:00Z"},
         {"tree", launchTree()}}}},
      {"users",
       {{{"id", "demo"},
         {"email", "demo@northwind.example"},
         {"account", "acct-northwind"},
         {"refresh_token", "demo-refresh-token"}},
        {{"id", "demo-v4"},
         {"email", "demo@meridian.example"},
         {"account", "acct-meridian"},
         {"refresh_token", "demo-v4-refresh-token"}}}},
      {"review_links",
       {{{"id", "rl-harbor-dailies"},
         {"project", "proj-harbor-lights"},
         {"name", "Dailies for the director"},
         {"password", "lighthouse"},
         {"items", {"hl-a001-c003", "hl-a001-c007", "hl-cut"}},
         {"downloading_enabled", true}}}},
  };
}

}  // namespace sim::store
