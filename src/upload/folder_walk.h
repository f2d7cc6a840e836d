// The folder walk of an upload: a local directory tree, depth first and in
// lexical order, into folder and file items, leaving out what must not or
// cannot be uploaded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "upload/upload_item.h"

namespace quenta::upload {

// Receives an entry that cannot be uploaded: its path, its size when known,
// and why.
using SkippedItemHandler = std::function<void(const std::string& path, std::optional<int64_t> size, core::Err err)>;

// The items of the tree at rootPath: the root's folder first (in the service
// folder parentAssetID), then each directory's entries in lexical order of
// their names, every folder before its contents. Entries whose name begins
// with "." (the root among them) are left out with everything below them
// unless includeHidden; ".DS_Store" and symbolic links always are (a root
// given as a link is followed). A directory that cannot be listed is still a
// folder, and its listing error goes to skipped after it; an entry whose
// status cannot be read, or that is neither a directory nor a regular file,
// goes to skipped. Each file records where it is read (fileutil::Root,
// remembered for the walked folder) and which file it is. Fails only when
// the root cannot be read or is not a directory.
core::Result<Items> getFolderContents(const std::string& rootPath, const std::string& parentAssetID,
                                      const std::string& jobID, bool includeHidden,
                                      const SkippedItemHandler& skipped);

// The names in a directory ("." and ".." left out), in any order.
using ReadDirFunc = std::function<core::Result<std::vector<std::string>>(const std::string& dir)>;
// Replaces the system's listing (null: the system's again). Tests only.
void SetReadDirForTest(ReadDirFunc readDir);

}  // namespace quenta::upload
