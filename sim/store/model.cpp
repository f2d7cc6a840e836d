// Names of media kinds: the GraphQL type name of each kind, and the kind
// named by a fixture word or suggested by a media type.
#include "store/model.h"

#include <array>
#include <cctype>
#include <string>

namespace sim::store {

namespace {

// Translates between media kinds and text. One table serves both directions: TypeName searches it
// by kind, MediaKindFromName by either spelling in any letter case, while media types go through
// ordered prefix rules instead. Unknown input gives Unsupported rather than an error.
struct KindName {
  MediaKind kind;
  const char* word;      // fixture spelling
  const char* typeName;  // GraphQL __typename
};

constexpr std::array<KindName, 8> kKinds{{
    {MediaKind::Video, "video", "VideoAsset"},
    {MediaKind::Audio, "audio", "AudioAsset"},
    {MediaKind::Image, "image", "ImageAsset"},
    {MediaKind::Document, "document", "DocumentAsset"},
    {MediaKind::Model, "model", "ModelAsset"},
    {MediaKind::Interactive, "interactive", "InteractiveAsset"},
    {MediaKind::InteractiveLive, "interactive_live", "InteractiveLiveAsset"},
    {MediaKind::Unsupported, "unsupported", "UnsupportedAsset"},
}};

// Comparing lengths first lets the loop index both texts and keeps "vid" from matching "video".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

const char* TypeName(MediaKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.typeName;
  }
  // Reached only for a value outside the enumeration, as each kind has a row; a new kind needs one
  // too.
  return "UnsupportedAsset";
}

MediaKind MediaKindFromName(std::string_view name) {
  for (const auto& k : kKinds) {
    if (equalFold(name, k.word) || equalFold(name, k.typeName)) return k.kind;
  }
  return MediaKind::Unsupported;
}

MediaKind MediaKindFromFiletype(std::string_view filetype) {
  if (startsWith(filetype, "video/")) return MediaKind::Video;
  if (startsWith(filetype, "audio/")) return MediaKind::Audio;
  if (startsWith(filetype, "image/")) return MediaKind::Image;
  if (startsWith(filetype, "model/")) return MediaKind::Model;
  // Must come before the "text/" test below, or HTML would count as a document.
  if (filetype == "text/html" || filetype == "application/zip") return MediaKind::Interactive;
  if (filetype == "application/pdf" || startsWith(filetype, "text/") ||
      startsWith(filetype, "application/vnd.openxmlformats") || filetype == "application/msword") {
    return MediaKind::Document;
  }
  return MediaKind::Unsupported;
}

}  // namespace sim::store
