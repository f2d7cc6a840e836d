// Reading a fixture document: typed access to the members of one JSON
// object, with failures that name the member's place in the document.
// Internal to the fixture loader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/model.h"

namespace sim::store::detail {

// Unwinds the loader to LoadFixture, which turns it into the error text; it
// never leaves the loader.
struct FixtureError {
  std::string text;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what);

// One JSON object of the fixture at a place ("projects[1].tree").
class Obj {
 public:
  // Fails unless j is an object.
  Obj(const nlohmann::json& j, std::string where);

  const std::string& Where() const { return where_; }
  std::string At(std::string_view key) const;                 // "where.key"
  std::string At(std::string_view key, std::size_t i) const;  // "where.key[i]"
  bool Has(std::string_view key) const;
  // Fails on any member not in the list (most often a misspelt name).
  void Only(std::initializer_list<std::string_view> keys) const;

  // Each read fails when the member is present with the wrong type; an
  // absent (or, for optional values, null) member gives the default.
  std::string Text(std::string_view key, std::string def = {}) const;
  std::string RequiredText(std::string_view key) const;  // present and non-empty
  bool Bool(std::string_view key, bool def) const;
  std::int64_t NonNegative(std::string_view key, std::int64_t def) const;
  std::optional<std::int64_t> OptionalNonNegative(std::string_view key) const;
  std::uint64_t Unsigned(std::string_view key, std::uint64_t def) const;
  // RFC 3339 text or whole seconds since the epoch; null or absent: none.
  std::optional<Time> TimeOf(std::string_view key) const;
  // The elements of an array member (empty when absent).
  std::vector<const nlohmann::json*> Array(std::string_view key) const;
  // An object member; none when absent.
  std::optional<Obj> Child(std::string_view key) const;
  const nlohmann::json* Raw(std::string_view key) const;  // null when absent

 private:
  const nlohmann::json& j_;
  std::string where_;
};

// "2024-05-01T12:00:00Z", with optional fractions and a numeric offset.
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace sim::store::detail
