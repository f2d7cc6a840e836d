// The "Link" header reader.
#include "net/link.h"

namespace quenta::net {

namespace {

// The first text in angle brackets, as the shortest match of "<(.*?)>" (no
// line break inside) finds it.
std::optional<std::string_view> bracketed(std::string_view piece) {
  // A line break before the '>' rules out only this '<', and the search resumes at the next one:
  // "<a\n<b>" gives "b", while "<a<b>" gives "a<b".
  for (std::size_t open = piece.find('<'); open != std::string_view::npos; open = piece.find('<', open + 1)) {
    const std::size_t close = piece.find_first_of(">\n", open + 1);
    if (close == std::string_view::npos) return std::nullopt;  // no '>' after any later '<' either
    if (piece[close] == '>') return piece.substr(open + 1, close - open - 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Link> NewLink(std::string_view headerValue) {
  if (headerValue.empty()) return std::nullopt;
  Link link;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = headerValue.find(',', begin);
    const std::string_view piece =
        headerValue.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    if (std::optional<std::string_view> address = bracketed(piece)) {
      std::string url(*address);
      if (std::size_t at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "https://");
      // The first relation matched in this order takes the piece; a later piece with the same
      // relation overwrites the earlier address.
      if (piece.find(R"(rel="first")") != std::string_view::npos) {
        link.First = std::move(url);
      } else if (piece.find(R"(rel="last")") != std::string_view::npos) {
        link.Last = std::move(url);
      } else if (piece.find(R"(rel="prev")") != std::string_view::npos) {
        link.Prev = std::move(url);
      } else if (piece.find(R"(rel="next")") != std::string_view::npos) {
        link.Next = std::move(url);
      }
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma begin equals the size, which substr accepts, giving an empty last
    // piece.
    begin = comma + 1;
  }
  // A non-empty value without usable pieces still gives a Link, with all four fields empty.
  return link;
}

}  // namespace quenta::net
