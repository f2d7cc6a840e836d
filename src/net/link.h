// Paging of REST list endpoints: the page addresses a "Link" response header
// names, and one page of raw JSON (or the error that ended a sequence).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenta::net {

// The page addresses of one response, each absolute; empty when not named.
struct Link {
  std::string First;
  std::string Last;
  std::string Prev;
  std::string Next;

  bool operator==(const Link&) const = default;
};

// Reads a "Link" header value: each comma-separated piece names its address
// in angle brackets and its relation as rel="first", "last", "prev" or
// "next"; "http://" in an address becomes "https://". Pieces without an
// address or a known relation are skipped. An empty value gives none.
std::optional<Link> NewLink(std::string_view headerValue);

// One element of a page sequence: a body, or (last element only) the error
// that ended the sequence.
struct Page {
  core::Err Err;
  std::string Body;  // the complete raw JSON of one response

  std::string Error() const { return core::ErrText(Err); }
};

}  // namespace quenta::net
