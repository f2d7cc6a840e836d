// GetFileNamesFromFile: the parser an edit list's extension selects, run on
// the opened file, and the names without repetitions.
#include "conform/edit_list.h"

#include <algorithm>
#include <unordered_set>

#include "conform/detail/file_stream.h"
#include "conform/detail/path_text.h"
#include "core/format.h"

namespace quenta::conform {

namespace {

// The first occurrence of each name (exact comparison), in order.
std::vector<std::string> removeDuplicates(std::vector<std::string> names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& name : names) {
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

FileNames GetFileNamesFromFile(const std::string& filePath) {
  const std::string extension = detail::ExtensionWord(filePath);
  if (std::find(std::begin(supportedFileTypes), std::end(supportedFileTypes), extension) ==
      std::end(supportedFileTypes)) {
    return FileNames{{}, core::Errorf("%s extension. File is unsupported", extension)};
  }
  auto [file, err] = detail::FileStream::Open(filePath);
  if (err) return FileNames{{}, std::move(err)};
  FileNames parsed;
  if (extension == kEDLType) {
    parsed = edl::Parse(file->Stream());
  } else if (extension == kFCP7XMLType) {
    parsed = fcp7xml::Parse(file->Stream());
  } else {
    parsed = fcpxxml::Parse(file->Stream());
  }
  // A failed read ended the stream early: that is the cause of whatever the
  // parser made of the rest.
  if (core::Err readErr = file->ReadError()) return FileNames{std::move(parsed.Names), std::move(readErr)};
  if (parsed.Err) return parsed;
  return FileNames{removeDuplicates(std::move(parsed.Names)), nullptr};
}

}  // namespace quenta::conform
