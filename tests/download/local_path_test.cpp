// Local download paths: names derived from assets and download addresses,
// the conflict rules, confinement to the destination (links included), the
// placeholder and the emptying of an old copy.
#include "download/local_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/format.h"
#include "support/temp_dir.h"

namespace quenta::download {
namespace {

namespace fs = std::filesystem;

// A presigned storage address that announces its file name the way storage
// does, in a content-disposition parameter of the query.
std::string presignedURL(const std::string& fileName) {
  // The name stands in the path and, percent-encoded as ; filename="...", in the query. It is
  // inserted as given, so callers must pass names that need no escaping in an address.
  return "https://storage.example.com/p/0f3a/" + fileName +
         "?response-content-disposition=attachment%3B%20filename%3D%22" + fileName +
         "%22&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
         "&X-Amz-Expires=3600&X-Amz-Signature=9f2c";
}

api::Asset fileAsset(const std::string& name, int64_t size = 5) {
  api::Asset a;
  a.ID = "a1";
  a.Type = "file";
  a.Name = name;
  a.Filesize = size;
  // This address announces no file name, so a path built from this asset has to take its name from
  // the asset.
  a.Original = "https://storage.example.com/p/orig?X-Amz-Signature=1";
  return a;
}

api::Asset folderAsset(const std::string& name) {
  api::Asset a;
  a.ID = "f1";
  a.Type = "folder";
  a.Name = name;
  return a;
}

// A video clip.mov (7 bytes) whose 720-line proxy (4 bytes) is announced as
// clip_720.mp4.
api::Asset videoWithProxy() {
  api::Asset a = fileAsset("clip.mov", 7);
  a.Filetype = "video/quicktime";
  a.Downloads["h264_720"] = presignedURL("clip_720.mp4");
  // The size of the proxy is kept apart from Filesize. The rules for "skip" compare a local proxy
  // with these 4 bytes and a local original with the 7.
  a.TranscodedStatuses["h264_720"] = api::TranscodedStatus{4};
  return a;
}

enum class Kind { missing, regular, directory, link, other };

// What stands at path, seen without following a link.
Kind kindOf(const std::string& path) {
  struct stat st {};
  // Any failure of lstat reads as missing, including a name that is too long or a parent that
  // cannot be searched.
  if (::lstat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  return Kind::other;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The order of directory_iterator is unspecified, so the names are sorted to make the lists
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The texts of an error and of every cause it wraps, a line each.
std::string chainText(const core::Err& err) {
  std::string out;
  // Follows Unwrap until it returns null, so a test can look for a cause without knowing how
  // deeply it is wrapped.
  for (core::Err e = err; e; e = e->Unwrap()) out += core::ErrText(e) + "\n";
  return out;
}

// Sets the process's file-creation mask for the life of the object.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one, which is kept for the destructor. The mask
  // belongs to the whole process, so files created by other threads in the meantime are affected
  // too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would restore the old mask when it is destroyed, while the original object is still
  // meant to be in force.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// A destination folder and, beside it, a folder that downloads must never
// touch. The tear-down checks that nothing arrived in the outside folder
// other than what the test put there.
class LocalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest = tmp.MakeDir("dest");
    outside = tmp.MakeDir("outside");
    // These 13 bytes are the bait for links planted in the destination. TearDown compares them, so
    // a write that goes through such a link fails the test even if the test itself does not look.
    secret = tmp.WriteFile("outside/secret", "outside bytes");
    auto [held, err] = fileutil::Root::Hold(dest);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    root = held;
  }
  void TearDown() override {
    EXPECT_EQ(test::ReadFile(secret), "outside bytes");
    for (const std::string& name : listDir(outside)) {
      // "sub" is let through because several tests create it themselves; those that care about its
      // content check it on their own.
      EXPECT_TRUE(name == "secret" || name == "sub") << "written outside the destination: " << name;
    }
  }

 public:
  std::string in(const std::string& name) const { return dest + "/" + name; }

  // Public because the plant functions of a later test are plain lambdas that reach these members
  // through a LocalPathTest reference, which protected access would not allow from a derived test
  // class.
  test::TempDir tmp;
  std::string dest, outside, secret;
  fileutil::RootPtr root;  // dest, held
};

// ---- names ----

TEST_F(LocalPathTest, NamesAreCleanedIntoOneElementOfTheFolder) {
  struct Case {
    std::string name, fileName;
  };
  // Percent escapes and "+" are decoded before separators are replaced, so "..%2F..%2Fx" becomes
  // "../../x" and then "..-..-x". An invalid escape such as "%zz" leaves the name as it is. The
  // name with a NUL byte is built with an explicit length of 7, since the literal would otherwise
  // end after "a".
  const Case cases[] = {
      {"clip.mov", "clip.mov"},
      {"", "Untitled"},
      {"a/b/c.txt", "a-b-c.txt"},
      {"../../etc/passwd", "..-..-etc-passwd"},
      {"/abs.txt", "-abs.txt"},
      {"..%2F..%2Fx", "..-..-x"},
      {"a:b", "a-b"},
      {std::string("a\0b.txt", 7), "a-b.txt"},
      {"%00x", "-x"},
      {"100%25.txt", "100%.txt"},
      {"my+file.txt", "my file.txt"},
      {"bad%zz.txt", "bad%zz.txt"},
  };
  for (const Case& c : cases) {
    // Quoted because one of the names holds a NUL byte.
    SCOPED_TRACE(core::Quote(c.name));
    auto [path, err] = createLocalPath(*root, fileAsset(c.name), dest, "keep-both", "original");
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(path, in(c.fileName));
    // Creating the file shows that the name is a single element: the folder listing below would
    // differ if a separator had survived.
    EXPECT_EQ(createPlaceholderFile(*root, path), nullptr);
    EXPECT_EQ(listDir(dest), std::vector<std::string>{c.fileName});
    // The next case expects its own file to be the sole entry of the folder.
    fs::remove(path);
  }
}

TEST_F(LocalPathTest, DotNamesAreNotValidFileNames) {
  // The check works on the decoded name, so "%2E%2E" and "%2e." are refused like "..", while the
  // message quotes the name as the asset gave it. Three dots are refused too, although the system
  // would accept them.
  for (const std::string name : {".", "..", "...", "%2E%2E", "%2e."}) {
    for (const std::string conflict : {"keep-both", "overwrite", "skip"}) {
      auto [path, err] = createLocalPath(*root, fileAsset(name), dest, conflict, "original");
      EXPECT_EQ(core::ErrText(err), "Skipping download because \"" + name + "\" is not a valid file name");
      EXPECT_EQ(path, "");
    }
  }
  EXPECT_TRUE(listDir(dest).empty());
}

// Names are not shortened: one longer than the system allows is returned as
// it is and fails where it is created, without anything being written.
TEST_F(LocalPathTest, OverlongNamesAreKeptAndFailOnCreation) {
  const std::string longest(251, 'x');   // with ".mov": 255 bytes, the system's limit
  const std::string tooLong(296, 'x');   // 300 bytes
  for (const std::string conflict : {"keep-both", "skip"}) {
    auto [path, err] = createLocalPath(*root, fileAsset(tooLong + ".mov"), dest, conflict, "original");
    ASSERT_EQ(err, nullptr) << conflict << ": " << core::ErrText(err);
    EXPECT_EQ(path, in(tooLong + ".mov"));
    // Neither rule above reports the length: choosing a path succeeds, and the failure comes from
    // the system when the entry is created.
    EXPECT_EQ(core::ErrText(createPlaceholderFile(*root, path)), "Error creating placeholder file '" + path + "' for download");
  }
  // Under "overwrite" the entry cannot even be examined, so it cannot be
  // cleared either.
  auto [path, err] = createLocalPath(*root, fileAsset(tooLong + ".mov"), dest, "overwrite", "original");
  EXPECT_EQ(core::ErrText(err),
            "Skipping download because the existing file cannot be overwritten: " + in(tooLong + ".mov"));
  EXPECT_TRUE(listDir(dest).empty());

  // The limit itself still works: 251 characters and ".mov" make exactly 255 bytes.
  auto [okPath, okErr] = createLocalPath(*root, fileAsset(longest + ".mov"), dest, "keep-both", "original");
  ASSERT_EQ(okErr, nullptr) << core::ErrText(okErr);
  EXPECT_EQ(createPlaceholderFile(*root, okPath), nullptr);
  EXPECT_EQ(listDir(dest), std::vector<std::string>{longest + ".mov"});
}

// The folder's text is cleaned lexically, but the system resolves a link
// before the "..": dest/hop/.. is the outside folder, not dest. An entry at
// the cleaned path would land in a folder other than the one planned.
TEST_F(LocalPathTest, PathThatResolvesToAnotherFolderIsRefused) {
  tmp.MakeDir("outside/sub");
  // hop leads to outside/sub, so the system takes dest/hop/.. for outside, while cleaning the text
  // alone gives dest.
  tmp.Symlink("dest/hop", outside + "/sub");
  const std::string folder = dest + "/hop/..";
  for (const api::Asset& asset : {fileAsset("a.txt"), folderAsset("a.txt")}) {
    for (const std::string conflict : {"keep-both", "overwrite", "skip"}) {
      auto [path, err] = createLocalPath(*root, asset, folder, conflict, "original");
      // The message shows the cleaned path, dest/a.txt, which looks harmless by itself; the
      // refusal comes from where the folder really leads.
      EXPECT_EQ(core::ErrText(err), "Skipping download because the file name \"" + in("a.txt") +
                                        "\" resolves outside of the download folder");
    }
  }
  // A NUL byte would cut the folder short where the system sees it.
  const std::string cut = dest + std::string("\0/x", 3);
  auto [path, err] = createLocalPath(*root, fileAsset("a.txt"), cut, "keep-both", "original");
  EXPECT_EQ(core::ErrText(err), "Skipping download because the file name " + core::Quote(cut + "/a.txt") +
                                    " resolves outside of the download folder");
  EXPECT_EQ(listDir(dest), std::vector<std::string>{"hop"});
}

// The destination itself may be a link (a download folder moved to another
// disk): what lies below it is still inside it.
TEST_F(LocalPathTest, DestinationThatIsALinkIsAccepted) {
  const std::string real = tmp.MakeDir("elsewhere");
  const std::string linked = tmp.Symlink("linked", real);
  auto [linkedRoot, rootErr] = fileutil::Root::Hold(linked);
  ASSERT_EQ(rootErr, nullptr) << core::ErrText(rootErr);
  auto [path, err] = createLocalPath(*linkedRoot, fileAsset("a.txt"), linked, "keep-both", "original");
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  // The path keeps the name of the link and is not rewritten to the real folder; the file still
  // has to arrive there, as checked below.
  EXPECT_EQ(path, linked + "/a.txt");
  ASSERT_EQ(createPlaceholderFile(*linkedRoot, path), nullptr);
  EXPECT_EQ(kindOf(real + "/a.txt"), Kind::regular);
}

// ---- the name a download address announces ----

TEST_F(LocalPathTest, ProxyIsSavedUnderTheAnnouncedFileName) {
  const api::Asset clip = videoWithProxy();
  auto [proxy, proxyErr] = createLocalPath(*root, clip, dest, "keep-both", "h264_720");
  ASSERT_EQ(proxyErr, nullptr) << core::ErrText(proxyErr);
  EXPECT_EQ(proxy, in("clip_720.mp4"));

  // The same asset at its original resolution keeps its own name, so the two downloads do not
  // compete for one path.
  auto [original, originalErr] = createLocalPath(*root, clip, dest, "keep-both", "original");
  ASSERT_EQ(originalErr, nullptr) << core::ErrText(originalErr);
  EXPECT_EQ(original, in("clip.mov"));
}

// Under "keep-both" the root comes from the asset's name and the extension
// from the announced file name.
TEST_F(LocalPathTest, KeepBothProxyTakesAssetRootAndAnnouncedExtension) {
  const api::Asset clip = videoWithProxy();
  // The announced name is taken, so the counter rule starts from the asset's root "clip" with
  // ".mp4": the result is clip.mp4 and not "clip_720 1.mp4".
  tmp.WriteFile("dest/clip_720.mp4", "old");
  auto [first, firstErr] = createLocalPath(*root, clip, dest, "keep-both", "h264_720");
  ASSERT_EQ(firstErr, nullptr) << core::ErrText(firstErr);
  EXPECT_EQ(first, in("clip.mp4"));
  // Choosing a path does not reserve it. The placeholder takes clip.mp4, which makes the second
  // call move on to "clip 1.mp4".
  ASSERT_EQ(createPlaceholderFile(*root, first), nullptr);

  auto [second, secondErr] = createLocalPath(*root, clip, dest, "keep-both", "h264_720");
  ASSERT_EQ(secondErr, nullptr) << core::ErrText(secondErr);
  EXPECT_EQ(second, in("clip 1.mp4"));
}

TEST_F(LocalPathTest, AddressWithoutFileNameCannotBeProcessed) {
  api::Asset clip = videoWithProxy();
  // The path of this address ends in a usable name, but the name is read from the
  // content-disposition parameter alone, so its absence is an error and no fallback.
  clip.Downloads["h264_720"] = "https://storage.example.com/p/clip_720.mp4?X-Amz-Signature=9f2c";
  auto [path, err] = createLocalPath(*root, clip, dest, "keep-both", "h264_720");
  EXPECT_EQ(core::ErrText(err), "Skipping download because file name and extension clip.mov cannot be processed");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(core::ErrText(err->Unwrap()), "Error replacing extension: No filename");

  // Called directly, processAssetName returns the bare cause; createLocalPath wraps it in the
  // message about skipping the download.
  auto [named, namedErr] = processAssetName(dest, clip, "h264_720", "clip.mov");
  EXPECT_EQ(core::ErrText(namedErr), "Error replacing extension: No filename");
}

TEST(ProcessAssetName, ChoosesTheAddressThatNamesTheFile) {
  auto with = [](std::string filetype, bool watermarked, std::map<std::string, std::string> downloads,
                 std::string original = "") {
    api::Asset a;
    a.Type = "file";
    a.Name = "asset.bin";
    a.Filetype = std::move(filetype);
    a.IsSessionWatermarked = watermarked;
    a.Downloads = std::move(downloads);
    a.Original = std::move(original);
    return a;
  };
  struct Case {
    const char* what;
    api::Asset asset;
    std::string resolution, fileName;
  };
  // A result of "clean.bin" means that no address was consulted and the cleaned asset name was
  // kept. The other results come from an address: the requested proxy for video and models, a
  // proxy for watermarked documents and images, and for audio with a video proxy the original's
  // address or, if that is empty, the proxy's.
  const Case cases[] = {
      {"video proxy", with("video/mp4", false, {{"h264_720", presignedURL("v_720.mp4")}}), "h264_720", "v_720.mp4"},
      {"video original", with("video/mp4", false, {{"h264_720", presignedURL("v_720.mp4")}}), "original", "clean.bin"},
      {"video, proxy missing", with("video/mp4", false, {}), "h264_720", "clean.bin"},
      {"model conversion", with("model/usd", false, {{"usdz_conversion", presignedURL("m.usdz")}}), "usdz_conversion",
       "m.usdz"},
      {"proxy of a document", with("application/pdf", false, {{"h264_720", presignedURL("d.mp4")}}), "h264_720",
       "clean.bin"},
      {"watermarked document", with("application/pdf", true, {{"pdf_proxy", presignedURL("d.pdf")}}), "original",
       "d.pdf"},
      {"document without watermark", with("application/pdf", false, {{"pdf_proxy", presignedURL("d.pdf")}}),
       "original", "clean.bin"},
      {"watermarked image, full before small",
       with("image/png", true, {{"image_full", presignedURL("full.png")}, {"image_small", presignedURL("s.png")}}),
       "original", "full.png"},
      {"watermarked image, small only", with("image/png", true, {{"image_small", presignedURL("s.png")}}), "original",
       "s.png"},
      {"image without watermark", with("image/png", false, {{"image_full", presignedURL("full.png")}}), "original",
       "clean.bin"},
      {"audio with video proxy", with("audio/wav", false, {{"h264_360", presignedURL("a_360.mp4")}},
                                      presignedURL("a.wav")),
       "original", "a.wav"},
      {"audio with video proxy, no original", with("audio/wav", false, {{"h264_360", presignedURL("a_360.mp4")}}),
       "original", "a_360.mp4"},
      {"audio without video proxy", with("audio/wav", false, {}, presignedURL("a.wav")), "original", "clean.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The function gets no root and joins its result to the folder's text, so "/dl" does not have
    // to exist.
    auto [path, err] = processAssetName("/dl", c.asset, c.resolution, "clean.bin");
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(path, "/dl/" + c.fileName);
  }
}

// ---- conflicts with plain files and folders ----

TEST_F(LocalPathTest, SkipComparesSizeForTheRequestedResolution) {
  struct Case {
    const char* what;
    std::string fileName, content, resolution;
    bool skipped;
  };
  // The original is 7 bytes, the 720-line proxy 4.
  const Case cases[] = {
      {"original of the expected size", "clip.mov", "1234567", "original", true},
      {"original of another size", "clip.mov", "12345", "original", false},
      {"empty original", "clip.mov", "", "original", false},
      {"proxy of the expected size", "clip_720.mp4", "1234", "h264_720", true},
      {"proxy of the original's size", "clip_720.mp4", "1234567", "h264_720", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string local = tmp.WriteFile("dest/" + c.fileName, c.content);
    auto [path, err] = createLocalPath(*root, videoWithProxy(), dest, "skip", c.resolution);
    // A size that matches the requested resolution ends the download with an error. For any other
    // size the same path comes back, so the file is to be downloaded again in place.
    if (c.skipped) {
      EXPECT_EQ(core::ErrText(err), "Skipping download because the file already exists: " + local);
    } else {
      EXPECT_EQ(err, nullptr) << core::ErrText(err);
      EXPECT_EQ(path, local);
    }
    // Holds for both outcomes: the choice of a path under "skip" leaves the old bytes alone, and
    // emptying them is a separate step, tested further down.
    EXPECT_EQ(test::ReadFile(local), c.content);
    fs::remove(local);
  }
}

TEST_F(LocalPathTest, OverwriteRemovesTheOldFile) {
  const std::string old = tmp.WriteFile("dest/a.txt", "old bytes");
  auto [path, err] = createLocalPath(*root, fileAsset("a.txt"), dest, "overwrite", "original");
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(path, old);
  // The old file is gone as soon as the path is chosen, before a placeholder takes its place.
  EXPECT_EQ(kindOf(old), Kind::missing);
}

TEST_F(LocalPathTest, OverwriteRefusesAFolderInPlaceOfAFile) {
  const std::string folder = tmp.MakeDir("dest/a.txt");
  // A file inside shows that the refusal leaves the folder's content untouched.
  tmp.WriteFile("dest/a.txt/inner", "kept");
  auto [path, err] = createLocalPath(*root, fileAsset("a.txt"), dest, "overwrite", "original");
  EXPECT_EQ(core::ErrText(err), "Skipping download because the existing file cannot be overwritten: " + folder);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(core::ErrText(err->Unwrap()), folder + " is a directory");
  EXPECT_EQ(test::ReadFile(folder + "/inner"), "kept");
}

TEST_F(LocalPathTest, ExistingFolderIsMergedUnderSkipAndOverwrite) {
  const std::string folder = tmp.MakeDir("dest/Footage");
  tmp.WriteFile("dest/Footage/inner", "kept");
  // The last value is no known rule. For an existing folder it behaves like the two others: the
  // folder's own path is returned and its content stays.
  for (const std::string conflict : {"skip", "overwrite", "merge-anything-else"}) {
    auto [path, err] = createLocalPath(*root, folderAsset("Footage"), dest, conflict, "original");
    ASSERT_EQ(err, nullptr) << conflict << ": " << core::ErrText(err);
    EXPECT_EQ(path, folder);
    EXPECT_EQ(test::ReadFile(folder + "/inner"), "kept");
  }
}

TEST_F(LocalPathTest, KeepBothGivesAFolderACounter) {
  tmp.MakeDir("dest/Footage");
  auto [first, firstErr] = createLocalPath(*root, folderAsset("Footage"), dest, "keep-both", "original");
  ASSERT_EQ(firstErr, nullptr) << core::ErrText(firstErr);
  EXPECT_EQ(first, in("Footage 1"));
  // The test makes the folder itself so that the next call finds "Footage 1" taken and counts on
  // to 2.
  tmp.MakeDir("dest/Footage 1");
  auto [second, secondErr] = createLocalPath(*root, folderAsset("Footage"), dest, "keep-both", "original");
  ASSERT_EQ(secondErr, nullptr) << core::ErrText(secondErr);
  EXPECT_EQ(second, in("Footage 2"));
}

// A folder asset is merged only into a real folder. Under "overwrite" a file
// in its place is removed; under "skip" it is refused.
TEST_F(LocalPathTest, FileInPlaceOfAFolder) {
  const std::string file = tmp.WriteFile("dest/Footage", "a file");
  auto [skipPath, skipErr] = createLocalPath(*root, folderAsset("Footage"), dest, "skip", "original");
  EXPECT_EQ(core::ErrText(skipErr), "Skipping download because the existing folder cannot be overwritten: " + file);
  ASSERT_NE(skipErr, nullptr);
  EXPECT_EQ(core::ErrText(skipErr->Unwrap()), file + " is not a directory");
  EXPECT_EQ(test::ReadFile(file), "a file");

  // The file is removed but no folder is created in its place, so nothing stands at the returned
  // path yet.
  auto [path, err] = createLocalPath(*root, folderAsset("Footage"), dest, "overwrite", "original");
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(path, file);
  EXPECT_EQ(kindOf(file), Kind::missing);
}

TEST_F(LocalPathTest, RemoveForOverwriteReportsAMissingEntry) {
  // A missing entry is an error here and not a success, so a caller has to know that something is
  // there before it asks for removal.
  EXPECT_EQ(core::ErrText(removeForOverwrite(*root, fileAsset("gone"), in("gone"))),
            "lstat " + in("gone") + ": No such file or directory");
}

// ---- links and other entries standing in the destination ----

TEST_F(LocalPathTest, OverwriteRemovesALinkNotItsTarget) {
  // One link leads to an existing file, the other to nothing. Both have to be removed as links,
  // without the target being deleted or created.
  for (const std::string& target : {secret, outside + "/new"}) {
    SCOPED_TRACE(target);
    const std::string link = tmp.Symlink("dest/a.txt", target);
    auto [path, err] = createLocalPath(*root, fileAsset("a.txt"), dest, "overwrite", "original");
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(path, link);
    EXPECT_EQ(kindOf(link), Kind::missing);
    // With the link gone the placeholder becomes a regular file at that name. Had the link stayed,
    // creating it could have reached outside/new, which is checked to be missing.
    ASSERT_EQ(createPlaceholderFile(*root, path), nullptr);
    EXPECT_EQ(kindOf(path), Kind::regular);
    EXPECT_EQ(kindOf(outside + "/new"), Kind::missing);
    fs::remove(path);
  }
}

// Only a regular file of the expected size is an existing copy; whatever
// else stands there is refused instead of being written through.
TEST_F(LocalPathTest, SkipRefusesAnythingButARegularFile) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and get the fixture as an argument.
    void (*plant)(const LocalPathTest&, const std::string& path);
  };
  const Case cases[] = {
      {"link to an outside file of the expected size",
       [](const LocalPathTest& t, const std::string& p) { fs::create_symlink(t.secret, p); }},
      {"link to an outside file of another size",
       [](const LocalPathTest& t, const std::string& p) {
         // The link is made before its target; a link may dangle until the target is written. The
         // target holds 5 bytes where the asset expects 13, so a size check that followed the link
         // would ask for a new download and write through it.
         fs::create_symlink(t.outside + "/sub/five", p);
         t.tmp.WriteFile("outside/sub/five", "12345");
       }},
      {"dangling link", [](const LocalPathTest& t, const std::string& p) { fs::create_symlink(t.outside + "/new", p); }},
      {"folder", [](const LocalPathTest&, const std::string& p) { fs::create_directory(p); }},
      {"pipe", [](const LocalPathTest&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = in("a.txt");
    c.plant(*this, at);
    // Noted before the call so that the refusal can be shown to leave the same sort of entry in
    // place.
    const Kind planted = kindOf(at);
    // The secret holds 13 bytes; the asset expects 13 so that the first
    // link would pass a size check that followed it.
    auto [path, err] = createLocalPath(*root, fileAsset("a.txt", 13), dest, "skip", "original");
    EXPECT_EQ(core::ErrText(err), "Skipping download because the file already exists: " + at);
    EXPECT_EQ(kindOf(at), planted);
    // Removes the entry itself: a link without its target, the empty folder or the pipe.
    fs::remove(at);
  }
  EXPECT_EQ(test::ReadFile(outside + "/sub/five"), "12345");
  EXPECT_EQ(kindOf(outside + "/new"), Kind::missing);
}

// A link, dangling or not, takes its name.
TEST_F(LocalPathTest, KeepBothCountsALinkAsTaken) {
  tmp.Symlink("dest/a.txt", outside + "/new");
  auto [first, firstErr] = createLocalPath(*root, fileAsset("a.txt"), dest, "keep-both", "original");
  ASSERT_EQ(firstErr, nullptr) << core::ErrText(firstErr);
  EXPECT_EQ(first, in("a 1.txt"));

  // The names with counters 1 and 2 are taken by a dangling link and by one with a target, so the
  // search has to pass both and arrives at 3. The counter goes before the extension.
  tmp.Symlink("dest/a 1.txt", outside + "/new");
  tmp.Symlink("dest/a 2.txt", secret);
  auto [later, laterErr] = createLocalPath(*root, fileAsset("a.txt"), dest, "keep-both", "original");
  ASSERT_EQ(laterErr, nullptr) << core::ErrText(laterErr);
  EXPECT_EQ(later, in("a 3.txt"));
  ASSERT_EQ(createPlaceholderFile(*root, later), nullptr);
  EXPECT_EQ(kindOf(later), Kind::regular);
  EXPECT_EQ(kindOf(outside + "/new"), Kind::missing);
}

// A link where a folder asset goes would merge the folder's files outside.
TEST_F(LocalPathTest, FolderAssetIsNotMergedThroughALink) {
  tmp.MakeDir("outside/sub");
  const std::string link = tmp.Symlink("dest/Footage", outside + "/sub");
  // Unlike a plain file in the same place, the link is not removed under "overwrite"; both rules
  // refuse it and leave it standing.
  for (const std::string conflict : {"skip", "overwrite"}) {
    auto [path, err] = createLocalPath(*root, folderAsset("Footage"), dest, conflict, "original");
    EXPECT_EQ(core::ErrText(err), "Skipping download because the existing folder cannot be overwritten: " + link);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(core::ErrText(err->Unwrap()), link + " is a symbolic link");
    EXPECT_EQ(kindOf(link), Kind::link);
  }
  // Under "keep-both" the link merely counts as a taken name, so the folder gets a counter and the
  // link is not touched.
  auto [path, err] = createLocalPath(*root, folderAsset("Footage"), dest, "keep-both", "original");
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(path, in("Footage 1"));
  EXPECT_TRUE(listDir(outside + "/sub").empty());
}

// A folder of the destination swapped for a link after it was planned: the
// conflict rules, the placeholder and the emptying of an old copy never
// reach through it.
TEST_F(LocalPathTest, AFolderSwappedForALinkIsNotPassedThrough) {
  // Both folders hold an a.txt, so a step that followed the link would find a real file to empty
  // or delete and would seem to succeed.
  tmp.WriteFile("dest/Sub/a.txt", "inside");
  tmp.WriteFile("outside/sub/a.txt", "outside a");
  fs::rename(dest + "/Sub", tmp / "Sub.moved");
  fs::create_directory_symlink(outside + "/sub", dest + "/Sub");
  const std::string sub = dest + "/Sub";
  struct Case {
    const char* what;
    // Each step returns its error, so that one loop can check calls with different results.
    std::function<core::Err()> step;
  };
  const Case cases[] = {
      {"a placeholder", [&] { return createPlaceholderFile(*root, sub + "/new.txt"); }},
      {"emptying an old copy", [&] { return truncateForRedownload(*root, sub + "/a.txt"); }},
      {"overwrite", [&] { return createLocalPath(*root, fileAsset("a.txt"), sub, "overwrite", "original").err; }},
      {"removal for overwrite", [&] { return removeForOverwrite(*root, fileAsset("a.txt"), sub + "/a.txt"); }},
      {"keep-both and its placeholder",
       [&] {
         auto [path, err] = createLocalPath(*root, fileAsset("a.txt"), sub, "keep-both", "original");
         // The refusal may come from choosing the path or from creating the file. The placeholder
         // is tried when the first step gave no error, and either error satisfies the check.
         return err ? err : createPlaceholderFile(*root, path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole chain is searched because the link may be named in a wrapped cause and not in the
    // outermost message.
    const std::string text = chainText(c.step());
    EXPECT_NE(text.find(sub + " is a symbolic link (links are not followed below " + dest + ")"), std::string::npos)
        << text;
  }
  // A single unchanged a.txt shows that no placeholder arrived through the link and that nothing
  // was removed or emptied there.
  EXPECT_EQ(listDir(outside + "/sub"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(test::ReadFile(outside + "/sub/a.txt"), "outside a");
}

// ---- the placeholder ----

TEST_F(LocalPathTest, PlaceholderCreatesAnEmptyFileReadableAndWritableByTheGroup) {
  // With a mask of 0 the file gets the mode exactly as requested. Under a usual mask of 022, for
  // example, 0660 would come out as 0640.
  ScopedUmask mask(0);
  const std::string path = in("a.txt");
  ASSERT_EQ(createPlaceholderFile(*root, path), nullptr);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 drops the file type from st_mode and keeps the permission and special bits, so
  // an unexpected setuid or sticky bit would show up as well.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(LocalPathTest, PlaceholderKeepsAnExistingFile) {
  const std::string path = tmp.WriteFile("dest/a.txt", "old bytes");
  // An existing regular file counts as success and is not cut to zero length; that is left to
  // truncateForRedownload.
  ASSERT_EQ(createPlaceholderFile(*root, path), nullptr);
  EXPECT_EQ(test::ReadFile(path), "old bytes");
}

TEST_F(LocalPathTest, PlaceholderRefusesWhatIsNotAPlainFile) {
  tmp.Symlink("dest/to-secret", secret);
  // Creating a file through a dangling link would create its target, so the missing outside/new is
  // the proof that the link was not followed.
  tmp.Symlink("dest/dangling", outside + "/new");
  tmp.MakeDir("dest/folder");
  for (const std::string name : {"to-secret", "dangling", "folder"}) {
    const std::string path = in(name);
    EXPECT_EQ(core::ErrText(createPlaceholderFile(*root, path)), "Error creating placeholder file '" + path + "' for download");
  }
  EXPECT_EQ(kindOf(outside + "/new"), Kind::missing);
}

// ---- emptying an old copy ----

TEST_F(LocalPathTest, TruncateEmptiesARegularFile) {
  const std::string path = tmp.WriteFile("dest/a.txt", "old bytes");
  ASSERT_EQ(truncateForRedownload(*root, path), nullptr);
  EXPECT_EQ(kindOf(path), Kind::regular);
  EXPECT_EQ(fs::file_size(path), 0u);

  // A missing file has nothing to empty: the call succeeds and must not create the file.
  EXPECT_EQ(truncateForRedownload(*root, in("missing")), nullptr);
  EXPECT_EQ(kindOf(in("missing")), Kind::missing);
}

TEST_F(LocalPathTest, TruncateRefusesLinksAndOtherEntries) {
  tmp.Symlink("dest/to-secret", secret);
  tmp.Symlink("dest/dangling", outside + "/new");
  tmp.MakeDir("dest/folder");
  // Opening a pipe for writing normally blocks until a reader appears, so a call that did so
  // without looking at the entry first would hang this test and not fail it.
  ASSERT_EQ(::mkfifo(in("pipe").c_str(), 0600), 0);
  for (const std::string name : {"to-secret", "dangling", "folder", "pipe"}) {
    const std::string path = in(name);
    const std::string text = core::ErrText(truncateForRedownload(*root, path));
    // Just the start of the message is compared, since the cause after it depends on the entry in
    // question.
    EXPECT_TRUE(text.starts_with("Error emptying '" + path + "' before downloading it again: ")) << text;
  }
  // The refusal leaves the link in place, and TearDown checks that the bytes of its target were
  // not emptied.
  EXPECT_EQ(kindOf(in("to-secret")), Kind::link);
  EXPECT_EQ(kindOf(outside + "/new"), Kind::missing);
}

}  // namespace
}  // namespace quenta::download
