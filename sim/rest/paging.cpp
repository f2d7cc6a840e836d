// Page numbers, page links and page headers of REST lists.
#include "rest/paging.h"

#include <algorithm>

#include "apicommon/json_body.h"

namespace sim::rest {

// Turns the page parameters of a request into a PageSpec, the spec into an index range, and both
// into response headers. ReadPageSpec and ClampPageSize keep page at 1 or more and size within
// 1..kMaxPageSize; PageBounds and SetPageHeaders rely on that, since both divide by the size.
std::int64_t ClampPageSize(std::int64_t size) { return std::clamp<std::int64_t>(size, 1, kMaxPageSize); }

std::string ReadPageSpec(const server::Request& request, std::int64_t defaultSize, PageSpec& out) {
  // The defaults are set first, so absent parameters keep page 1 and the clamped default size. An
  // oversized page_size is clamped, whereas a page below 1 is an error.
  out = PageSpec{1, ClampPageSize(defaultSize)};
  if (std::optional<std::string> size = request.Query("page_size")) {
    std::optional<std::int64_t> n = apicommon::ParseInteger(*size);
    if (!n) return "page_size must be an integer";
    out.size = ClampPageSize(*n);
  }
  if (std::optional<std::string> page = request.Query("page")) {
    std::optional<std::int64_t> n = apicommon::ParseInteger(*page);
    if (!n || *n < 1) return "page must be an integer of at least 1";
    out.page = *n;
  }
  return {};
}

// With size 150 and total 320, page 3 gives [300, 320) and page 4 gives the empty [320, 320).
std::pair<std::size_t, std::size_t> PageBounds(const PageSpec& spec, std::size_t total) {
  const auto size = static_cast<std::size_t>(spec.size);
  const auto index = static_cast<std::size_t>(spec.page - 1);
  if (index > total / size) return {total, total};  // far beyond the end (and no overflow below)
  const std::size_t first = std::min(total, index * size);
  return {first, std::min(total, first + size)};
}

std::string PageAddress(const Service& service, const server::Request& request, std::int64_t page) {
  std::string out = service.settings.apiBase;
  // Starts at 1 to skip the path's leading slash, as the loop writes one before each segment.
  std::size_t start = 1;
  while (start <= request.path.size()) {  // every segment escaped on its own
    std::size_t end = request.path.find('/', start);
    if (end == std::string::npos) end = request.path.size();
    out += '/';
    out += server::PercentEncode(std::string_view(request.path).substr(start, end - start));
    start = end + 1;
  }
  out += '?';
  for (const auto& [key, value] : request.query) {
    // The old page is dropped and the new one appended last: "page=2&sort=name" becomes
    // "sort=name&page=3".
    if (key == "page") continue;
    out += server::PercentEncode(key) + "=" + server::PercentEncode(value) + "&";
  }
  out += "page=" + std::to_string(page);
  return out;
}

void SetPageHeaders(server::Response& response, const server::Request& request, const Service& service,
                    const PageSpec& spec, std::size_t total) {
  const auto size = static_cast<std::size_t>(spec.size);
  // Rounds up, so 320 items at 150 make 3 pages; an empty list still counts as one page, so that
  // "last" names a valid page.
  const std::int64_t last = std::max<std::int64_t>(1, static_cast<std::int64_t>((total + size - 1) / size));
  auto link = [&](std::int64_t page, const char* rel) {
    return "<" + PageAddress(service, request, page) + ">; rel=\"" + rel + "\"";
  };
  std::string value = link(1, "first") + ", " + link(last, "last");
  // From beyond the end, "prev" leads to the last real page: page 9 of 3 links to page 3, with no
  // "next".
  if (spec.page > 1) value += ", " + link(std::min(spec.page - 1, last), "prev");
  if (spec.page < last) value += ", " + link(spec.page + 1, "next");
  response.Set("Link", value);
  response.Set("total", std::to_string(total));
  response.Set("total-pages", std::to_string(last));
  response.Set("per-page", std::to_string(spec.size));
  response.Set("page", std::to_string(spec.page));
}

}  // namespace sim::rest
