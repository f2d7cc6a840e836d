// Local paths of downloads: the path each file or folder of a plan is written
// to, the conflict rules when something already stands there, and the empty
// placeholder that reserves an accepted file's name.
//
// Confinement. A download never writes outside the folder it is planned
// into, also not through a symbolic link that already stands in the
// destination or is swapped in while the download runs. Every entry is
// reached below the destination the job holds (fileutil::Root): no element
// of the way, the entry included, is ever a link that is followed, and
// every look at an existing entry is a look at the entry itself.
//  - The derived path must lie inside the folder on the text of the paths and
//    also as the system resolves them: the folder the entry would be created
//    in is the folder itself, not another folder reached through a link
//    followed by "..".
//  - "overwrite": a link at the path is removed (the link, never its target)
//    and the file takes its place.
//  - "skip": only a regular file of the expected size counts as an existing
//    copy; a regular file of another size is downloaded again to the same
//    path (the planner empties it first, truncateForRedownload). Anything
//    else standing there (a link, a folder, a pipe) is refused as already
//    existing rather than written through.
//  - "keep-both": a link counts as taken, dangling or not, when the free name
//    is sought.
//  - A folder asset is merged only into a real folder; a link or another
//    entry in its place is refused as one that cannot be overwritten, except
//    under "keep-both", which takes a new name.
//  - Placeholders and truncation refuse a link at the path or on the way to
//    it that was planted after the path was chosen.
#pragma once

#include <string>

#include "api/asset.h"
#include "core/error.h"
#include "core/result.h"
#include "fileutil/root.h"

namespace quenta::download {

// The local path for asset inside folder (root, the destination, or a folder
// below it) under the conflict setting ("keep-both", "overwrite", "skip";
// any other setting keeps an existing regular file, or folder for a folder
// asset, as it is) and the requested resolution. An error means the asset is
// not downloaded; its text is the reason:
//   "Skipping download because %q is not a valid file name"
//   "Skipping download because file name and extension %s cannot be processed"
//   "Skipping download because the file name %q resolves outside of the download folder"
//   "Skipping download because the %s already exists: %s"
//   "Skipping download because the existing %s cannot be overwritten: %s"
// Under "overwrite" an entry standing at the path is removed before the
// path is returned (a folder is kept for a folder asset, to merge into).
core::Result<std::string> createLocalPath(const fileutil::Root& root, const api::Asset& asset,
                                          const std::string& folder, const std::string& conflict,
                                          const std::string& resolution);

// The path for asset inside folder before any conflict rule: the name
// createLocalPath starts from, with the first three of its errors.
core::Result<std::string> derivedLocalPath(const fileutil::Root& root, const api::Asset& asset,
                                           const std::string& folder, const std::string& resolution);

// The path in folder under which asset is saved: the file name that the
// download address announces for proxies, watermarked renditions and audio
// or images with video proxies, otherwise cleanedName (taken as it is; the
// caller cleans it). Error: "Error replacing extension: %v".
core::Result<std::string> processAssetName(const std::string& folder, const api::Asset& asset,
                                           const std::string& resolution, const std::string& cleanedName);

// Clears path (below root) for asset under "overwrite", looking at the entry
// itself: a file, a link or any other non-folder entry is removed (a link's
// target is untouched); a folder is kept for a folder asset and refused for
// any other ("%s is a directory"); a link where a folder asset goes is
// refused ("%s is a symbolic link"). A failure to read the entry or to
// remove it is returned.
core::Err removeForOverwrite(const fileutil::Root& root, const api::Asset& asset, const std::string& path);

// Reserves path (below root) for a download: opens it for reading and
// writing, creating it with permission bits 0660 (less the process's umask)
// when missing, without truncating an existing file and without following a
// link, and closes it. Error: "Error creating placeholder file '%s' for
// download" (with the system's reason as its cause).
core::Err createPlaceholderFile(const fileutil::Root& root, const std::string& path);

// Empties the regular file at path (below root) to 0 bytes so that none of
// an old copy's bytes survive among the parts of a new download to the same
// path.
// A link is not followed and a non-regular entry is not touched; both are
// errors. A missing file is not an error: there is nothing to empty.
core::Err truncateForRedownload(const fileutil::Root& root, const std::string& path);

// Makes the hidden data file a download is written into (dataPath, below
// root) afresh: a non-folder entry standing there is removed first (a link,
// never its target), so no byte of an earlier download survives; then a new
// regular file is created (0660 less the umask), size bytes long when size
// is above 0 (holes, read as zeros, until the parts fill them). Its
// identity. Error: "Error creating the data file '%s' for download".
core::Result<fileutil::FileID> createDataFile(const fileutil::Root& root, const std::string& dataPath, int64_t size);

}  // namespace quenta::download
