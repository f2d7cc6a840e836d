// The folder tree of a fixture project: folders, files with their seeded
// content and transcodes, and version stacks.
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "store/detail/fixture_staging.h"

namespace sim::store::detail {

namespace {

using nlohmann::json;

// Turns the "tree" member of a fixture project into staged assets. ReadTree stages the root
// folder, then a TreeReader walks its children recursively; each node gets its shared members from
// Common and ends as one entry appended to the staging. A folder is appended before its contents,
// a version stack after its versions, since it copies its listing fields from the cover. File
// bytes are not made here: a finished file is staged as seed and size, an incomplete one as a part
// plan.
struct Extension {
  const char* ext;
  const char* filetype;
  MediaKind kind;
};

// Media types by file extension, for files whose fixture gives none.
constexpr std::array<Extension, 27> kExtensions{{
    {"mov", "video/quicktime", MediaKind::Video},
    {"mp4", "video/mp4", MediaKind::Video},
    {"m4v", "video/x-m4v", MediaKind::Video},
    {"mxf", "application/mxf", MediaKind::Video},
    {"avi", "video/x-msvideo", MediaKind::Video},
    {"mkv", "video/x-matroska", MediaKind::Video},
    {"webm", "video/webm", MediaKind::Video},
    {"wav", "audio/wav", MediaKind::Audio},
    {"aif", "audio/aiff", MediaKind::Audio},
    {"aiff", "audio/aiff", MediaKind::Audio},
    {"mp3", "audio/mpeg", MediaKind::Audio},
    {"m4a", "audio/mp4", MediaKind::Audio},
    {"flac", "audio/flac", MediaKind::Audio},
    {"png", "image/png", MediaKind::Image},
    {"jpg", "image/jpeg", MediaKind::Image},
    {"jpeg", "image/jpeg", MediaKind::Image},
    {"tif", "image/tiff", MediaKind::Image},
    {"tiff", "image/tiff", MediaKind::Image},
    {"psd", "image/vnd.adobe.photoshop", MediaKind::Image},
    {"exr", "image/x-exr", MediaKind::Image},
    {"pdf", "application/pdf", MediaKind::Document},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", MediaKind::Document},
    {"txt", "text/plain", MediaKind::Document},
    {"usdz", "model/vnd.usdz+zip", MediaKind::Model},
    {"glb", "model/gltf-binary", MediaKind::Model},
    {"html", "text/html", MediaKind::Interactive},
    {"zip", "application/zip", MediaKind::Interactive},
}};

// Matches the text after the last dot, lower-cased, as a whole: "Shot.MOV" gives the mov row. A
// name without a dot, ending in one, or with an unlisted extension gives null, so callers must
// test the result.
const Extension* extensionOf(const std::string& name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return nullptr;
  std::string ext = name.substr(dot + 1);
  // The inner cast matters: std::tolower is undefined for negative values, which a plain char may
  // hold for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kExtensions) {
    if (ext == e.ext) return &e;
  }
  return nullptr;
}

bool isResolutionKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

// Deeper trees are refused: the reader recurses once per level.
constexpr int kMaxDepth = 200;

// Holds references only, so the project, the staging and the id set must outlive the reader.
// deletedAbove_ and depth_ carry the context of the current branch and are put back on the way
// out, which keeps one sibling from affecting the next. The methods count on Fail not returning.
class TreeReader {
 public:
  TreeReader(const Project& p, Staging& st, std::set<std::string>& ids) : p_(p), st_(st), ids_(ids) {}

  void Children(const Obj& parent, const std::string& parentId) {
    const auto children = parent.Array("children");
    // The short circuit raises depth_ only for a non-empty list, matching the decrement below, so
    // empty folders cost no level. The root's children are level 1; level 200 is still read and
    // level 201 refused.
    if (!children.empty() && ++depth_ > kMaxDepth) {
      Fail(parent.Where(), "folders nest deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // The place passed along names the node in error texts and also feeds the default seed of a
    // file without an id, so reordering such files can change their content.
    for (std::size_t i = 0; i < children.size(); ++i) Node(*children[i], parent.At("children", i), parentId);
    if (!children.empty()) --depth_;
  }

 private:
  void Node(const json& j, const std::string& where, const std::string& parentId) {
    const Obj o(j, where);
    std::string type = o.Text("type");
    // An untyped node is judged by its members, "children" first: one with both "children" and
    // "versions" is read as a folder.
    if (type.empty()) type = o.Has("children") ? "folder" : o.Has("versions") ? "version_stack" : "file";
    if (type == "folder") {
      Folder(o, parentId);
    } else if (type == "file") {
      // Version number 0 marks a file outside any stack; Stack numbers its files from 1.
      File(o, parentId, 0);
    } else if (type == "version_stack") {
      Stack(o, parentId);
    } else {
      Fail(where, "type must be \"file\", \"folder\" or \"version_stack\"");
    }
  }

  // The members every asset may carry.
  Asset Common(const Obj& o, const std::string& parentId, std::string type) {
    Asset a;
    a.id = ClaimId(ids_, o);
    a.type = std::move(type);
    a.parentId = parentId;
    a.projectId = p_.id;
    a.label = o.Text("label");
    a.insertedAt = o.TimeOf("inserted_at").value_or(p_.insertedAt);
    // Everything inside a deleted folder or stack is deleted with it.
    if (o.Bool("deleted", false) || deletedAbove_) a.deletedAt = deletedAbove_.value_or(Clock::now());
    st_.assetProject[a.id] = p_.id;
    return a;
  }

  void Folder(const Obj& o, const std::string& parentId) {
    o.Only({"type", "id", "name", "children", "label", "inserted_at", "deleted"});
    Asset a = Common(o, parentId, "folder");
    a.name = o.RequiredText("name");
    a.status = "uploaded";
    // Both values are copied out because the asset is moved into the staging before Children needs
    // them.
    const std::string id = a.id;
    const std::optional<Time> deleted = a.deletedAt;
    st_.assets.push_back(StagedAsset{std::move(a), o.Where(), std::nullopt, false, {}});
    // Common has already merged the outer deletion into this folder's, so the whole subtree shares
    // the time of the topmost deleted folder. Restoring the outer value keeps later siblings live.
    const std::optional<Time> outer = std::exchange(deletedAbove_, deleted);
    Children(o, id);
    deletedAbove_ = outer;
  }

  // Returns the index of the staged file.
  std::size_t File(const Obj& o, const std::string& parentId, int versionNumber) {
    o.Only({"type", "id", "name", "size", "seed", "filetype", "kind", "status", "frames", "transcodes",
            "session_watermarked", "forensically_watermarked", "no_original", "upload_completed_at", "upload_failed_at",
            "incomplete", "label", "inserted_at", "deleted"});
    // Noted before Common fills a.id, since afterwards the id alone does not tell whether the
    // fixture gave it.
    const bool givenId = o.Has("id");
    StagedAsset s{Common(o, parentId, "file"), o.Where(), std::nullopt, false, {}};
    // Refers into s, so it must not be used once s is moved into the staging.
    Asset& a = s.asset;
    a.name = o.RequiredText("name");
    a.versionNumber = versionNumber;
    // Checked apart, because the default of 0 on the next line would let a missing size pass as an
    // empty file.
    if (!o.Has("size")) Fail(o.Where(), "size is missing");
    a.filesize = o.NonNegative("size", 0);
    const Extension* ext = extensionOf(a.name);
    // An explicit media type wins over the extension: "clip.mov" alone gives video/quicktime, and
    // a name with no known extension gives application/octet-stream.
    a.filetype = o.Text("filetype", ext != nullptr ? ext->filetype : "application/octet-stream");
    a.kind = Kind(o, ext);
    a.frames = o.NonNegative("frames", 0);
    a.sessionWatermarked = o.Bool("session_watermarked", false);
    a.forensicallyWatermarked = o.Bool("forensically_watermarked", false);
    a.uploadFailedAt = o.TimeOf("upload_failed_at");
    // Content follows the id when the fixture fixes it, else the place in
    // the fixture: either is stable from run to run, so blobs are reused.
    const std::uint64_t seed = o.Unsigned("seed", DeriveSeed(st_.seed, givenId ? a.id : o.Where()));
    const auto size = static_cast<std::uint64_t>(a.filesize);

    if (o.Bool("incomplete", false)) {
      if (o.Has("transcodes")) Fail(o.Where(), "an incomplete upload has no transcodes");
      if (o.Has("upload_completed_at")) Fail(o.Where(), "an incomplete upload has no upload_completed_at");
      a.status = o.Text("status", "uploading");
      // With 5 MiB parts, a 12 MiB file is planned as 3 parts, none of them received.
      const PartPlan plan = PlanParts(size, st_.store.UploadPartSize());
      a.upload = UploadState{plan.partSize, std::vector<bool>(plan.partCount, false), {}, false};
    } else {
      s.original = PendingBlob{seed, size};
      s.noOriginal = o.Bool("no_original", false);
      Transcodes(o, seed, s);
      // Transcodes must have run by now, as the default status depends on whether it found any.
      a.status = o.Text("status", s.transcodes.empty() ? "uploaded" : "transcoded");
      a.uploadCompletedAt = o.Has("upload_completed_at") ? o.TimeOf("upload_completed_at") : a.insertedAt;
    }
    st_.assets.push_back(std::move(s));
    // An index rather than a reference, because later appends may move the vector's elements.
    return st_.assets.size() - 1;
  }

  // Decides in the order kind, filetype, extension. A file "page.html" with filetype "video/mp4"
  // is thus Video: once a media type is given, the extension's row no longer counts.
  MediaKind Kind(const Obj& o, const Extension* ext) {
    if (!o.Has("kind"))
      return ext != nullptr && !o.Has("filetype") ? ext->kind : MediaKindFromFiletype(o.Text("filetype"));
    const std::string word = o.Text("kind");
    const MediaKind kind = MediaKindFromName(word);
    // Unsupported is both a real kind and the answer for unknown words, so the word itself tells
    // the two apart.
    if (kind == MediaKind::Unsupported && word != "unsupported") {
      Fail(o.Where(),
           "kind must be one of video, audio, image, document, model, interactive, interactive_live, unsupported");
    }
    return kind;
  }

  void Transcodes(const Obj& o, std::uint64_t seed, StagedAsset& s) {
    const auto t = o.Child("transcodes");
    if (!t) return;
    // nlohmann::json keeps members sorted by key, so transcodes are staged in key order, not in
    // the order written.
    for (const auto& [key, value] : o.Raw("transcodes")->items()) {
      if (!isResolutionKey(key))
        Fail(t->Where(), "\"" + key + "\" is not a resolution key (lower-case letters, digits, _)");
      const auto size = t->OptionalNonNegative(key);
      if (!size) Fail(t->Where(), key + " must be a non-negative integer");
      // Deriving from the file's seed and the key gives each transcode its own seed that stays the
      // same from run to run.
      s.transcodes.emplace_back(key, PendingBlob{DeriveSeed(seed, key), static_cast<std::uint64_t>(*size)});
    }
  }

  void Stack(const Obj& o, const std::string& parentId) {
    o.Only({"type", "id", "name", "versions", "cover", "label", "inserted_at", "deleted"});
    Asset stack = Common(o, parentId, "version_stack");
    const auto versions = o.Array("versions");
    if (versions.empty()) Fail(o.Where(), "versions must hold at least one file");
    // Indices stay valid while File appends further versions; pointers into the vector might not.
    std::vector<std::size_t> staged;
    const std::optional<Time> outer = std::exchange(deletedAbove_, stack.deletedAt);
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const Obj v(*versions[i], o.At("versions", i));
      if (v.Text("type", "file") != "file") Fail(v.Where(), "a version must be a file");
      // Three listed versions get the numbers 1, 2 and 3, and end up in the stack as 3, 2, 1.
      staged.push_back(File(v, stack.id, static_cast<int>(i) + 1));
    }
    deletedAbove_ = outer;
    // Versions are listed oldest first; the stack keeps the newest first. A
    // deleted version has left the stack (unless the stack went with it).
    std::optional<std::size_t> cover;
    const std::string coverId = o.Text("cover");
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
      const Asset& v = st_.assets[*it].asset;
      if (v.deletedAt && !stack.deletedAt) continue;
      stack.versions.push_back(v.id);
      // Without a given cover the first one met wins, which is the newest. With versions v1, v2
      // and a deleted v3 that is v2; naming v3 as cover leaves none and fails below.
      if (coverId.empty() ? !cover : v.id == coverId) cover = *it;
    }
    if (stack.versions.empty()) Fail(o.Where(), "every version is deleted");
    if (!cover) Fail(o.Where(), "cover \"" + coverId + "\" is not one of its live versions");
    stack.coverAssetId = st_.assets[*cover].asset.id;
    // A stack shows the media of its cover in listings.
    const Asset& c = st_.assets[*cover].asset;
    // c refers into st_.assets, so these copies must be finished before the append below, which
    // may move the elements.
    stack.name = o.Text("name", c.name);
    stack.filetype = c.filetype;
    stack.kind = c.kind;
    stack.filesize = c.filesize;
    stack.status = c.status;
    stack.uploadCompletedAt = c.uploadCompletedAt;
    st_.assets.push_back(StagedAsset{std::move(stack), o.Where(), std::nullopt, false, {}});
  }

  const Project& p_;
  Staging& st_;
  std::set<std::string>& ids_;
  std::optional<Time> deletedAbove_;  // set while reading inside a deleted folder or stack
  int depth_ = 0;                     // folder levels being read
};

}  // namespace

// Needs the id, name and insertion time of p already set, and fills its rootAssetId. A project
// without a tree still gets a root folder, under a fresh id. The root's parentId stays empty,
// which is how the store tells roots from other assets.
void ReadTree(const Obj& project, Project& p, Staging& st, std::set<std::string>& assetIds) {
  Asset root;
  root.type = "folder";
  root.name = p.name;
  root.projectId = p.id;
  root.status = "uploaded";
  root.insertedAt = p.insertedAt;
  const auto tree = project.Child("tree");
  if (tree) tree->Only({"id", "children"});
  if (tree) {
    root.id = ClaimId(assetIds, *tree);
  } else {
    root.id = NewId();
    assetIds.insert(root.id);
  }
  p.rootAssetId = root.id;
  st.assetProject[root.id] = p.id;
  // The root is copied, not moved, because its id is still needed as the parent of the first
  // level.
  st.assets.push_back(StagedAsset{root, project.At("tree"), std::nullopt, false, {}});
  if (tree) TreeReader(p, st, assetIds).Children(*tree, root.id);
}

}  // namespace sim::store::detail
