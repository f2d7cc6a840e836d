// The "Range" header of an object read, resolved against the object's size:
// one byte range ("bytes=a-b", "bytes=a-", "bytes=-n"), the whole object
// (no header, an empty or unreadable one, several ranges), or a range that
// the object cannot satisfy.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim::storage {

struct ByteRange {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // Partial: first byte
  std::uint64_t last = 0;   // Partial: last byte (inclusive)

  std::uint64_t Length() const { return last - first + 1; }
};

// An unreadable header is ignored, as the HTTP rules for ranges say: the
// answer is then the whole object.
ByteRange ResolveRange(std::string_view header, std::uint64_t size);

}  // namespace sim::storage
