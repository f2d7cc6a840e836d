// PrettyPrintReport: the found and missing sections of the job log's report.
#include <string>
#include <string_view>
#include <vector>

#include "conform/folder_search.h"

namespace quenta::conform {

namespace {

// "\n" title "\n" underline "\n" lines "\n"; the underline has one "=" per
// byte of the title (so an emoji counts several).
std::string section(const std::string& title, const std::vector<std::string>& lines) {
  std::string out = "\n" + title + "\n" + std::string(title.size(), '=') + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

}  // namespace

std::string PrettyPrintReport(const std::vector<FoundAsset>& found, const std::vector<std::string>& missing) {
  std::vector<std::string> foundLines;
  for (const FoundAsset& entry : found) {
    const std::string type = entry.Asset ? entry.Asset->Type : std::string();
    const std::string name = entry.Asset ? entry.Asset->Name : std::string();
    foundLines.push_back("(" + type + ") " + name + "\t| matching: " + entry.MatchedSearchName);
  }
  return section("✅ Found " + std::to_string(found.size()) + " files", foundLines) +
         section("❌ Missing " + std::to_string(missing.size()) + " files", missing);
}

}  // namespace quenta::conform
