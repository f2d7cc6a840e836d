// Local paths of downloads: the derived file name, confinement to the planned
// folder, the conflict rules (keep-both, overwrite, skip) judged on entries
// themselves, placeholders and the emptying of an old copy, every entry
// reached below the held destination.
#include "download/local_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/format.h"
#include "core/io.h"
#include "fileutil/file_names.h"
#include "transfer/state.h"

namespace quenta::download {

namespace {

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// folder and name joined with one separator and cleaned lexically, the way
// fileutil::UniquePath joins its candidates, so that both name one entry
// alike.
std::string joinPath(const std::string& folder, const std::string& name) {
  std::string joined = folder.empty() ? name : folder + "/" + name;
  std::string cleaned = std::filesystem::path(joined).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? std::string(".") : cleaned;
}

// The folder that holds path, by its text ("." for a bare name).
std::string parentOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// The extension of a name: from its last "." after its last "/", dot
// included, or empty.
std::string extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
    if (name[i - 1] == '.') return std::string(name.substr(i - 1));
  }
  return {};
}

// The path with every link resolved by the system, or none when it cannot
// be resolved (it does not exist, cannot be searched, ...).
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whether an entry created at path lands in folder as the system resolves
// both: the lexical join can disagree with the system when the folder's text
// holds a link followed by "..". When neither resolves (nothing exists yet),
// only the texts can be judged, and they were. A NUL byte would cut the path
// short at the system's door, so it never passes.
bool landsInFolder(const std::string& folder, const std::string& path) {
  if (hasNul(folder) || hasNul(path)) return false;
  const std::optional<std::string> realFolder = realPath(folder.empty() ? std::string(".") : folder);
  const std::optional<std::string> realParent = realPath(parentOf(path));
  if (!realFolder && !realParent) return true;
  return realFolder && realParent && *realFolder == *realParent;
}

// What stands at a path below root, seen without following a link (neither
// at the path nor on the way to it).
struct Entry {
  enum Kind { absent, regular, directory, link, other, unknown };
  Kind kind = absent;
  int64_t size = 0;  // of a regular file
  core::Err error;   // of an absent or unknown entry
};

Entry examine(const fileutil::Root& root, const std::string& path) {
  auto [rel, relErr] = root.Relative(path);
  if (relErr) return {Entry::unknown, 0, relErr};
  auto [st, err] = root.Stat(rel);
  if (err) return {fileutil::ErrnoOf(err) == ENOENT ? Entry::absent : Entry::unknown, 0, err};
  if (S_ISREG(st.st_mode)) return {Entry::regular, static_cast<int64_t>(st.st_size), nullptr};
  if (S_ISDIR(st.st_mode)) return {Entry::directory, 0, nullptr};
  if (S_ISLNK(st.st_mode)) return {Entry::link, 0, nullptr};
  return {Entry::other, 0, nullptr};
}

// The first free path for fileName's root with extension in folder: "root
// ext", then "root 1ext", "root 2ext", ... as fileutil::UniquePath names
// them, but an entry counts as taken by its own status, so that a dangling
// link is taken too (UniquePath follows links and sees it as free; a file
// created there would land at the link's target). A candidate whose status
// cannot be read for another reason than its absence is returned, as
// UniquePath does: creating it fails with the real reason. A candidate that
// the join would carry out of the folder counts as taken.
std::string uniqueEntryPath(const fileutil::Root& destination, const std::string& fileName,
                            const std::string& folder, const std::string& extension) {
  const std::string root = fileName.substr(0, fileName.size() - extensionOf(fileName).size());
  auto taken = [&](const std::string& candidate) {
    if (!fileutil::IsWithinFolder(folder, candidate)) return true;
    const Entry::Kind kind = examine(destination, candidate).kind;
    return kind != Entry::absent && kind != Entry::unknown;
  };
  std::string candidate = joinPath(folder, root + extension);
  for (int64_t counter = 1; taken(candidate); ++counter) {
    candidate = joinPath(folder, core::Sprintf("%s %d%s", root, counter, extension));
  }
  return candidate;
}

// Why a folder asset cannot be merged into the entry standing at path.
core::Err notAFolder(const Entry& entry, const std::string& path) {
  if (entry.kind == Entry::link) return core::Errorf("%s is a symbolic link", path);
  return core::Errorf("%s is not a directory", path);
}

core::Err alreadyExists(const api::Asset& asset, const std::string& path) {
  return core::Errorf("Skipping download because the %s already exists: %s", asset.Type, path);
}

core::Err cannotOverwrite(const api::Asset& asset, const std::string& path, core::Err cause) {
  return core::WrapErr(
      core::Sprintf("Skipping download because the existing %s cannot be overwritten: %s", asset.Type, path),
      std::move(cause));
}

std::string downloadFor(const api::Asset& asset, const std::string& key) {
  const auto it = asset.Downloads.find(key);
  return it == asset.Downloads.end() ? std::string() : it->second;
}

}  // namespace

core::Result<std::string> processAssetName(const std::string& folder, const api::Asset& asset,
                                           const std::string& resolution, const std::string& cleanedName) {
  std::string url;
  if (!api::IsOriginal(resolution) && (asset.IsVideo() || asset.IsModel())) {
    url = asset.DownloadURL(resolution).value.url;
  }
  if (url.empty() && asset.IsDoc() && asset.IsWatermarkedFile()) url = downloadFor(asset, "pdf_proxy");
  if (url.empty() && asset.IsImage() && asset.IsWatermarkedFile()) url = downloadFor(asset, "image_full");
  if (url.empty() && asset.IsImage() && asset.IsWatermarkedFile()) url = downloadFor(asset, "image_small");
  if (url.empty() && (asset.IsAudio() || asset.IsImage()) && asset.HasProxyDownload()) {
    url = asset.Original;
    if (url.empty()) url = asset.DownloadURL(api::kHighest).value.url;
  }
  if (url.empty()) return joinPath(folder, cleanedName);

  auto [name, err] = fileutil::ReplaceExtension(url);
  if (err) return core::Errorf("Error replacing extension: %w", err);
  return joinPath(folder, name);
}

core::Result<std::string> derivedLocalPath(const fileutil::Root& root, const api::Asset& asset,
                                           const std::string& folder, const std::string& resolution) {
  if (fileutil::IsDotName(asset.Name)) {
    return core::Errorf("Skipping download because %q is not a valid file name", asset.Name);
  }
  const std::string cleanedName = fileutil::CleanupFileName(asset.Name);
  auto [path, nameErr] = processAssetName(folder, asset, resolution, cleanedName);
  if (nameErr) {
    return core::WrapErr(
        core::Sprintf("Skipping download because file name and extension %s cannot be processed", asset.Name),
        nameErr);
  }
  if (!fileutil::IsWithinFolder(folder, path) || !landsInFolder(folder, path) || !root.Relative(path).ok()) {
    return core::Errorf("Skipping download because the file name %q resolves outside of the download folder", path);
  }
  return path;
}

core::Result<std::string> createLocalPath(const fileutil::Root& root, const api::Asset& asset,
                                          const std::string& folder, const std::string& conflict,
                                          const std::string& resolution) {
  auto [path, pathErr] = derivedLocalPath(root, asset, folder, resolution);
  if (pathErr) return pathErr;
  const std::string cleanedName = fileutil::CleanupFileName(asset.Name);

  const Entry entry = examine(root, path);
  if (entry.kind == Entry::absent) return path;

  if (conflict == transfer::kKeepBoth) return uniqueEntryPath(root, cleanedName, folder, extensionOf(path));

  if (conflict == transfer::kOverwrite) {
    if (core::Err err = removeForOverwrite(root, asset, path)) return cannotOverwrite(asset, path, std::move(err));
    return path;
  }

  // "skip" and any other setting keep what stands there. An entry whose
  // status cannot be read is left to the download to fail on.
  if (entry.kind == Entry::unknown) return path;
  if (asset.Type == api::kFolderType) {
    if (entry.kind == Entry::directory) return path;  // merged into
    return cannotOverwrite(asset, path, notAFolder(entry, path));
  }
  if (entry.kind != Entry::regular) return alreadyExists(asset, path);
  if (conflict == transfer::kSkip) {
    auto [expected, sizeErr] = asset.ProxyFilesizeForResolution(resolution);
    if (!sizeErr && expected == entry.size) return alreadyExists(asset, path);
  }
  return path;
}

core::Err removeForOverwrite(const fileutil::Root& root, const api::Asset& asset, const std::string& path) {
  const Entry entry = examine(root, path);
  if (entry.kind == Entry::absent || entry.kind == Entry::unknown) return entry.error;
  const bool folderAsset = asset.Type == api::kFolderType;
  if (entry.kind == Entry::directory) {
    if (folderAsset) return nullptr;
    return core::Errorf("%s is a directory", path);
  }
  if (entry.kind == Entry::link && folderAsset) return notAFolder(entry, path);
  // The entry itself goes: a link, not its target.
  return root.Remove(root.Relative(path).value);
}

core::Err createPlaceholderFile(const fileutil::Root& root, const std::string& path) {
  auto fail = [&path](core::Err cause) {
    return core::WrapErr(core::Sprintf("Error creating placeholder file '%s' for download", path), std::move(cause));
  };
  auto [rel, relErr] = root.Relative(path);
  if (relErr) return fail(relErr);
  // O_NONBLOCK: a pipe planted at the path must not hold the planner.
  auto [file, err] = root.Open(rel, O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK, 0660);
  if (err) return fail(err);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(core::Errorf("stat %s: %s", path, core::SysText(errno)));
  if (!S_ISREG(st.st_mode)) return fail(core::Errorf("%s is not a regular file", path));
  return nullptr;
}

core::Err truncateForRedownload(const fileutil::Root& root, const std::string& path) {
  auto fail = [&path](core::Err cause) {
    return core::Errorf("Error emptying '%s' before downloading it again: %w", path, cause);
  };
  auto [rel, relErr] = root.Relative(path);
  if (relErr) return fail(relErr);
  auto [file, err] = root.Open(rel, O_WRONLY | O_NOCTTY | O_NONBLOCK);
  if (err) {
    if (fileutil::ErrnoOf(err) == ENOENT) return nullptr;
    return fail(err);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(core::NewErr(core::SysText(errno)));
  if (!S_ISREG(st.st_mode)) return fail(core::NewErr("not a regular file"));
  if (::ftruncate(file.get(), 0) != 0) return fail(core::NewErr(core::SysText(errno)));
  return nullptr;
}

core::Result<fileutil::FileID> createDataFile(const fileutil::Root& root, const std::string& dataPath, int64_t size) {
  auto fail = [&dataPath](core::Err cause) {
    return core::WrapErr(core::Sprintf("Error creating the data file '%s' for download", dataPath), std::move(cause));
  };
  auto [rel, relErr] = root.Relative(dataPath);
  if (relErr) return fail(relErr);
  const Entry entry = examine(root, dataPath);
  if (entry.kind == Entry::directory) return fail(core::Errorf("%s is a directory", dataPath));
  if (entry.kind != Entry::absent) {
    if (core::Err err = root.Remove(rel)) return fail(err);
  }
  auto [file, err] = root.Open(rel, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK, 0660);
  if (err) return fail(err);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(core::NewErr(core::SysText(errno)));
  if (size > 0 && ::ftruncate(file.get(), size) != 0) return fail(core::NewErr(core::SysText(errno)));
  return fileutil::IdentityOf(st);
}

}  // namespace quenta::download
