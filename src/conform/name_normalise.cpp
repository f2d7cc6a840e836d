// The name normalisers: frame numbers of image sequences, frame ranges and
// RED clip numbers taken out of names, so that a name from an edit list
// matches the name the service stores the media under.

#include <algorithm>
#include <array>

#include "conform/detail/path_text.h"
#include "conform/edit_list.h"
#include "fileutil/byte_pattern.h"

namespace quenta::conform {

namespace {

// Compiled once, never destroyed: tasks may still use them while the process
// exits.
const RE2& frameNumber() {
  static const RE2& re = *new RE2(R"(([\s.\-_]?\d+)\.[^.]+$)", fileutil::BytePatternOptions());
  return re;
}
const RE2& frameRange() {
  static const RE2& re = *new RE2(R"((([-\.\s])?\[(\d+)-(\d+)\]))", fileutil::BytePatternOptions());
  return re;
}
const RE2& r3dClipNumber() {
  static const RE2& re = *new RE2(R"((?i)(_\d+)\.R3D)", fileutil::BytePatternOptions());
  return re;
}

constexpr std::array<std::string_view, 23> kImageSequenceExtensions = {
    "jpg", "jpeg", "png", "tga", "tif", "tiff", "exr",  "dpx", "sgi", "dng", "crm", "gif",
    "ari", "eps",  "bmp", "rle", "ico", "pict", "psd",  "cin", "rmf", "cdx", "nef"};

}  // namespace

bool IsImageSequenceExtension(std::string_view extension) {
  return std::find(kImageSequenceExtensions.begin(), kImageSequenceExtensions.end(), extension) !=
         kImageSequenceExtensions.end();
}

std::string RemoveDigitsIfImageSequence(const std::string& name, int32_t duration) {
  if (duration <= 0 || !IsImageSequenceExtension(detail::ExtensionWord(name))) return name;
  std::string digits;
  if (!RE2::PartialMatch(name, frameNumber(), &digits)) return name;
  return detail::ReplaceAll(name, digits, "");
}

std::string RemoveImageSequenceRange(const std::string& name) {
  std::string whole, separator, first, last;
  if (!RE2::PartialMatch(name, frameRange(), &whole, &separator, &first, &last)) return name;
  return detail::ReplaceAll(name, whole, first == last ? separator + first : std::string());
}

std::string RemoveR3DSequence(const std::string& name) {
  std::string clipNumber;
  if (!RE2::PartialMatch(name, r3dClipNumber(), &clipNumber)) return name;
  return detail::ReplaceAll(name, clipNumber, "");
}

}  // namespace quenta::conform
