// Reading members of the service's JSON records: an absent or null member
// leaves the field as it is; a member of another type throws
// std::runtime_error naming it, which the decoding call turns into its
// error. Also the writing side's rule: empty values are left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/asset.h"

namespace quenta::api::json_read {

// The member key of j, or null when j is not an object or lacks it.
template <class J>
const J* member(const J& j, std::string_view key) {
  if (!j.is_object()) throw std::runtime_error("expected a JSON object, got " + std::string(j.type_name()));
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] inline void wrongType(std::string_view key, std::string_view want, const char* got) {
  throw std::runtime_error("member \"" + std::string(key) + "\" must be " + std::string(want) + ", not " + got);
}

template <class J>
void Read(const J& j, std::string_view key, std::string& out) {
  if (const J* v = member(j, key)) {
    if (!v->is_string()) wrongType(key, "a string", v->type_name());
    out = v->template get<std::string>();
  }
}

template <class J>
void Read(const J& j, std::string_view key, int64_t& out) {
  if (const J* v = member(j, key)) {
    // Whole numbers only; a float that holds one (1e3) is accepted.
    if (v->is_number_integer()) {
      out = v->template get<int64_t>();
      if (v->is_number_unsigned() && v->template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        wrongType(key, "a 64-bit integer", "a larger number");
      }
    } else if (v->is_number_float()) {
      const double d = v->template get<double>();
      if (d != static_cast<double>(static_cast<int64_t>(d)) || d >= 9.2e18 || d <= -9.2e18) {
        wrongType(key, "a whole number", "a fraction");
      }
      out = static_cast<int64_t>(d);
    } else {
      wrongType(key, "a number", v->type_name());
    }
  }
}

template <class J>
void Read(const J& j, std::string_view key, bool& out) {
  if (const J* v = member(j, key)) {
    if (!v->is_boolean()) wrongType(key, "true or false", v->type_name());
    out = v->template get<bool>();
  }
}

template <class J>
void Read(const J& j, std::string_view key, std::vector<std::string>& out) {
  if (const J* v = member(j, key)) {
    if (!v->is_array()) wrongType(key, "an array", v->type_name());
    out.clear();
    for (const J& e : *v) {
      if (!e.is_string()) wrongType(key, "an array of strings", "an array holding another type");
      out.push_back(e.template get<std::string>());
    }
  }
}

template <class J>
void Read(const J& j, std::string_view key, std::map<std::string, std::string>& out) {
  if (const J* v = member(j, key)) {
    if (!v->is_object()) wrongType(key, "an object", v->type_name());
    out.clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_string()) wrongType(key, "an object of strings", "an object holding another type");
      out[it.key()] = it->template get<std::string>();
    }
  }
}

template <class J>
void Read(const J& j, std::string_view key, std::optional<TimePoint>& out) {
  if (const J* v = member(j, key)) {
    if (!v->is_string()) wrongType(key, "an RFC 3339 time", v->type_name());
    auto [t, err] = ParseTime(v->template get<std::string>());
    if (err) throw std::runtime_error("member \"" + std::string(key) + "\": " + core::ErrText(err));
    out = t;
  }
}

template <class J>
void Read(const J& j, std::string_view key, TimePoint& out) {
  std::optional<TimePoint> t;
  Read(j, key, t);
  if (t) out = *t;
}

// Writing: a member only when its value is not empty, zero or false.
template <class J, class T>
void Put(J& j, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) j[std::string(key)] = true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (value != 0) j[std::string(key)] = value;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (value != TimePoint{}) j[std::string(key)] = FormatTime(value);
  } else if constexpr (std::is_same_v<T, std::optional<TimePoint>>) {
    if (value && *value != TimePoint{}) j[std::string(key)] = FormatTime(*value);
  } else {
    if (!value.empty()) j[std::string(key)] = value;
  }
}

}  // namespace quenta::api::json_read
