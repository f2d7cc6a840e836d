// The FCPXML parser: the media paths of the resources' assets (each
// media-rep's, then the asset's own), turned into names without frame
// ranges and RED clip numbers.
#include <string>
#include <vector>

#include "conform/detail/path_text.h"
#include "conform/detail/xml_document.h"
#include "conform/edit_list.h"

namespace quenta::conform::fcpxxml {

FileNames Parse(std::istream& in) {
  detail::XmlDocument doc;
  if (core::Err err = doc.Load(in, "fcpxml")) return FileNames{{}, std::move(err)};
  std::vector<std::string> sources;
  for (pugi::xml_node resources : doc.Root().children("resources")) {
    for (pugi::xml_node asset : resources.children("asset")) {
      for (pugi::xml_node mediaRep : asset.children("media-rep")) sources.push_back(detail::Attribute(mediaRep, "src"));
      sources.push_back(detail::Attribute(asset, "src"));
    }
  }
  FileNames out;
  for (const std::string& source : sources) {
    if (source.empty()) continue;
    std::optional<std::string> name = detail::FileNameFromPathURL(source);
    if (!name) continue;
    out.Names.push_back(RemoveR3DSequence(RemoveImageSequenceRange(*name)));
  }
  return out;
}

}  // namespace quenta::conform::fcpxxml
