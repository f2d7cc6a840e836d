// The Final Cut Pro 7 XML parser: the files of the sequences' clip items
// (top-level sequences, then those directly in a project's children; bins
// and clips are not searched), turned into names.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "conform/detail/path_text.h"
#include "conform/detail/xml_document.h"
#include "conform/edit_list.h"
#include "core/format.h"
#include "core/utf8.h"

namespace quenta::conform::fcp7xml {

namespace {

// The members of a file record the names come from.
struct File {
  std::string Name;     // "name"
  std::string PathURL;  // "pathurl"
  int32_t Duration = 0; // "duration"
};

// A decimal 32-bit integer with an optional sign, white space around it
// allowed; the empty text is 0.
core::Err parseInt32(const std::string& text, int32_t& out) {
  if (text.empty()) {
    out = 0;
    return nullptr;
  }
  std::string_view digits = core::utf8::TrimSpace(text);
  // A "+" may lead, as a "-" may (which from_chars reads itself).
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') digits = {};
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool valid = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  if (valid) out = value;
  if (!valid) return core::Errorf("file duration %q is not a 32-bit integer", text);
  return nullptr;
}

// Reads the members one "file" element holds into file; members it does not
// hold keep their values (a clip item's repeated "file" elements add up, the
// last value of a member winning).
core::Err readFile(const pugi::xml_node& element, File& file) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == "name") {
      file.Name = detail::Text(child);
    } else if (name == "pathurl") {
      file.PathURL = detail::Text(child);
    } else if (name == "duration") {
      if (core::Err err = parseInt32(detail::Text(child), file.Duration)) return err;
    }
  }
  return nullptr;
}

// The walk has one loop per level of the record it reads, so it never
// recurses however deep the document nests.
class Walk {
 public:
  // A sequence's own files, then the clip items of every video track
  // followed by those of every audio track, media by media.
  core::Err Sequence(const pugi::xml_node& sequence) {
    for (pugi::xml_node file : sequence.children("file")) {
      files_.emplace_back();
      if (core::Err err = readFile(file, files_.back())) return err;
    }
    for (pugi::xml_node media : sequence.children("media")) {
      for (const char* kind : {"video", "audio"}) {
        for (pugi::xml_node tracks : media.children(kind)) {
          for (pugi::xml_node track : tracks.children("track")) {
            for (pugi::xml_node clipItem : track.children("clipitem")) {
              if (core::Err err = ClipItem(clipItem)) return err;
            }
          }
        }
      }
    }
    return nullptr;
  }

  const std::vector<File>& Files() const { return files_; }

 private:
  core::Err ClipItem(const pugi::xml_node& clipItem) {
    File file;
    for (pugi::xml_node element : clipItem.children("file")) {
      if (core::Err err = readFile(element, file)) return err;
    }
    files_.push_back(std::move(file));
    return nullptr;
  }

  std::vector<File> files_;
};

// processFiles: the normalised last path element of every file with a path;
// a path with a malformed escape is skipped.
std::vector<std::string> processFiles(const std::vector<File>& files) {
  std::vector<std::string> names;
  for (const File& file : files) {
    if (file.PathURL.empty()) continue;
    std::optional<std::string> name = detail::FileNameFromPathURL(file.PathURL);
    if (!name) continue;
    names.push_back(RemoveR3DSequence(RemoveImageSequenceRange(RemoveDigitsIfImageSequence(*name, file.Duration))));
  }
  return names;
}

}  // namespace

FileNames Parse(std::istream& in) {
  detail::XmlDocument doc;
  if (core::Err err = doc.Load(in, "xmeml")) return FileNames{{}, std::move(err)};
  const pugi::xml_node root = doc.Root();
  Walk walk;
  for (pugi::xml_node sequence : root.children("sequence")) {
    if (core::Err err = walk.Sequence(sequence)) return FileNames{{}, std::move(err)};
  }
  for (pugi::xml_node project : root.children("project")) {
    for (pugi::xml_node children : project.children("children")) {
      for (pugi::xml_node sequence : children.children("sequence")) {
        if (core::Err err = walk.Sequence(sequence)) return FileNames{{}, std::move(err)};
      }
    }
  }
  return FileNames{processFiles(walk.Files()), nullptr};
}

}  // namespace quenta::conform::fcp7xml
