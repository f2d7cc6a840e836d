// Local file names: safe names from service-side names, dot names, the
// file name a download address announces, strict containment in a folder,
// and free paths with a counter when a name is taken.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::fileutil {

// True when the name, decoded as a query component ("%2E" is "."), is not
// empty and holds dots only: ".", "..", "..." and so on. A name with a
// malformed escape is taken as it is.
bool IsDotName(std::string_view name);

// A name that is safe as one element of a local path. The empty name and dot
// names become "Untitled"; any other name is decoded as a query component
// (left as it is when an escape is malformed) and every ":", "/" and NUL in
// it becomes "-". Nothing else changes: no length limit, no trimming. The
// result is never empty, never a dot name and never holds "/" or NUL.
std::string CleanupFileName(std::string_view name);

// True when path lies strictly inside folder, judged on the texts alone
// (both cleaned lexically, links not followed): a path equal to the folder,
// or a relative path against an absolute folder, is not inside it.
bool IsWithinFolder(std::string_view folder, std::string_view path);

// The first free path for a file in folder: the file name's root (the name
// without its extension, the part from the last "." after the last "/")
// with the given extension, then "root 1ext", "root 2ext", ... while the
// candidate exists. Nothing is created on disk, so two callers probing at
// once may receive the same path. When a candidate's status cannot be read
// for another reason than its absence (a name too long, a folder that cannot
// be searched or is not a folder), that candidate is returned: every further
// candidate would fail alike, and creating it fails with the real reason.
std::string UniquePath(std::string_view fileName, std::string_view folder, std::string_view extension);

// The file name a presigned download address announces: the address is
// decoded as a query component, then the first of filename="NAME" and
// download=NAME (up to the next "&") found in it gives the name, backslashes
// removed and cleaned with CleanupFileName (which decodes it once more).
// Errors: "Error unescaping URL", "No filename", "Invalid file name: %q" (a
// dot name).
core::Result<std::string> ReplaceExtension(std::string_view urlText);

}  // namespace quenta::fileutil
