// The EDL parser: the values of the clip-name lines, or of the source-file
// lines once the list has one, read line by line with a bounded line length.
#include <array>
#include <string>
#include <string_view>

#include "conform/edit_list.h"
#include "core/format.h"
#include "core/utf8.h"

namespace quenta::conform::edl {

namespace {

class Collector {
 public:
  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (search_ == standardEDLSearchString && line.find(avidEDLSearchString) != std::string_view::npos) {
      // Source-file lines, where a list has them, name the files better.
      search_ = avidEDLSearchString;
      names_.clear();
    }
    if (line.find(search_) == std::string_view::npos) return;
    // Every part after the first ":" joined with nothing between them.
    std::string value;
    for (std::size_t colon = line.find(':'); colon != std::string_view::npos;) {
      const std::size_t next = line.find(':', colon + 1);
      value.append(line.substr(colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1));
      colon = next;
    }
    const std::string_view trimmed = core::utf8::TrimSpace(value);
    if (trimmed.find("(NULL)") == std::string_view::npos) names_.emplace_back(trimmed);
  }

  std::vector<std::string>& Names() { return names_; }

 private:
  std::string_view search_ = standardEDLSearchString;
  std::vector<std::string> names_;
};

// A line holds at most kMaxLineBytes, its ending (LF, CR LF, or the end of
// the list) not counted.
bool fits(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.size() <= kMaxLineBytes;
}

core::Err tooLong() { return core::NewErr("token too long"); }

}  // namespace

FileNames Parse(std::istream& in) {
  Collector collector;
  std::string line;  // the bytes of the current line so far, without LF
  std::size_t total = 0;
  std::array<char, 64 * 1024> chunk{};
  const auto fail = [&](core::Err err) { return FileNames{std::move(collector.Names()), std::move(err)}; };
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    total += n;
    if (total > kMaxEditListBytes) return fail(core::Errorf("the edit list is larger than %d MiB", kMaxEditListBytes >> 20));
    std::string_view rest(chunk.data(), n);
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      const std::string_view piece = rest.substr(0, lf);
      // Beyond kMaxLineBytes one more byte can only be the CR of a CR LF.
      if (line.size() + piece.size() > kMaxLineBytes + 1) return fail(tooLong());
      line.append(piece);
      if (lf == std::string_view::npos) break;
      if (!fits(line)) return fail(tooLong());
      collector.Line(line);
      line.clear();
      rest.remove_prefix(lf + 1);
    }
  }
  if (in.bad()) return fail(core::NewErr("reading the edit list failed"));
  if (!fits(line)) return fail(tooLong());
  if (!line.empty()) collector.Line(line);
  return FileNames{std::move(collector.Names()), nullptr};
}

}  // namespace quenta::conform::edl
