// Reading a "Range" header against an object's size.
#include "storage/byte_range.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace sim::storage {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool startsWithUnit(std::string_view s) {
  constexpr std::string_view kUnit = "bytes=";
  if (s.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    const char c = s[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kUnit[i]) return false;
  }
  return true;
}

// A decimal position; a number too large for 64 bits saturates, since it
// lies beyond any object all the same.
std::optional<std::uint64_t> position(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

ByteRange partial(std::uint64_t first, std::uint64_t last) {
  return ByteRange{ByteRange::Kind::Partial, first, last};
}

constexpr ByteRange kWhole{};
constexpr ByteRange kUnsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};

}  // namespace

ByteRange ResolveRange(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (!startsWithUnit(header)) return kWhole;
  const std::string_view rangeSet = trim(header.substr(6));
  // Several ranges would need a multipart answer; storage answers those
  // with the whole object.
  if (rangeSet.find(',') != std::string_view::npos) return kWhole;
  const std::size_t dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return kWhole;
  const std::string_view a = trim(rangeSet.substr(0, dash));
  const std::string_view b = trim(rangeSet.substr(dash + 1));

  if (a.empty()) {  // suffix: the last n bytes
    const auto n = position(b);
    if (!n) return kWhole;
    if (*n == 0 || size == 0) return kUnsatisfiable;
    return partial(size - std::min(*n, size), size - 1);
  }
  const auto first = position(a);
  if (!first) return kWhole;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!b.empty()) {
    const auto end = position(b);
    if (!end || *end < *first) return kWhole;
    last = *end;
  }
  if (*first >= size) return kUnsatisfiable;
  return partial(*first, std::min(last, size - 1));
}

}  // namespace sim::storage
