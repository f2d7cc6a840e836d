// Page-numbered lists of the REST API: "page" and "page_size", the "Link"
// header naming the first, last, previous and next pages as absolute
// addresses on the API base (the same query with another page number),
// and the "total", "total-pages", "per-page" and "page" headers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "app/service.h"
#include "server/http.h"

namespace sim::rest {

inline constexpr std::int64_t kMaxPageSize = 1000;

struct PageSpec {
  std::int64_t page = 1;  // 1-based
  std::int64_t size = 1;  // 1..kMaxPageSize
};

// A requested size clamped into 1..kMaxPageSize.
std::int64_t ClampPageSize(std::int64_t size);

// Reads "page" and "page_size" from the query. An error text when either
// is not a decimal integer or the page is below 1.
std::string ReadPageSpec(const server::Request& request, std::int64_t defaultSize, PageSpec& out);

// The index range [first, last) of the page within total items.
std::pair<std::size_t, std::size_t> PageBounds(const PageSpec& spec, std::size_t total);

// The address of another page of this request: the API base, the path and
// the request's query with "page" replaced, every value escaped (so a
// comma never splits the header).
std::string PageAddress(const Service& service, const server::Request& request, std::int64_t page);

// Sets "Link", "total", "total-pages", "per-page" and "page".
void SetPageHeaders(server::Response& response, const server::Request& request, const Service& service,
                    const PageSpec& spec, std::size_t total);

}  // namespace sim::rest
