// Typed reads of fixture members and the time format of fixtures.
#include "store/detail/fixture_reader.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

namespace sim::store::detail {

// Being declared noreturn, it lets callers go on without a return after it. A missing project name
// reads "projects[1]: name is missing".
void Fail(const std::string& where, const std::string& what) { throw FixtureError{where + ": " + what}; }

// Keeps a reference to the JSON, not a copy, so the document must outlive the Obj.
Obj::Obj(const nlohmann::json& j, std::string where) : j_(j), where_(std::move(where)) {
  if (!j_.is_object()) Fail(where_, "must be an object");
}

std::string Obj::At(std::string_view key) const { return where_ + "." + std::string(key); }

// For key items and index 2 at review_links[0] this gives "review_links[0].items[2]".
std::string Obj::At(std::string_view key, std::size_t i) const { return At(key) + "[" + std::to_string(i) + "]"; }

// A member that is present but null gives a pointer to a null value, not nullptr, which is why the
// typed reads test for both.
const nlohmann::json* Obj::Raw(std::string_view key) const {
  const auto it = j_.find(key);
  return it == j_.end() ? nullptr : &*it;
}

// True for a null member as well, so an id of null reaches RequiredText in ClaimId and fails there
// instead of getting a new id.
bool Obj::Has(std::string_view key) const { return Raw(key) != nullptr; }

void Obj::Only(std::initializer_list<std::string_view> keys) const {
  for (const auto& [key, value] : j_.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || k == key;
    if (!known) Fail(where_, "unknown member \"" + key + "\"");
  }
}

// An empty string counts as given and is returned as it is; def stands in just for an absent or
// null member.
std::string Obj::Text(std::string_view key, std::string def) const {
  const auto* v = Raw(key);
  if (v == nullptr || v->is_null()) return def;
  if (!v->is_string()) Fail(where_, std::string(key) + " must be a string");
  return v->get<std::string>();
}

std::string Obj::RequiredText(std::string_view key) const {
  const auto* v = Raw(key);
  if (v == nullptr) Fail(where_, std::string(key) + " is missing");
  // Text turns null into an empty string, so null and "" fail with the same message below, while a
  // wrong type fails inside Text.
  std::string text = Text(key);
  if (text.empty()) Fail(where_, std::string(key) + " must be a non-empty string");
  return text;
}

bool Obj::Bool(std::string_view key, bool def) const {
  const auto* v = Raw(key);
  if (v == nullptr || v->is_null()) return def;
  if (!v->is_boolean()) Fail(where_, std::string(key) + " must be true or false");
  return v->get<bool>();
}

std::optional<std::int64_t> Obj::OptionalNonNegative(std::string_view key) const {
  const auto* v = Raw(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // The library keeps unsigned and signed integers apart: parsed non-negative numbers are
  // unsigned, while those built from C++ int64 values are signed. The unsigned case is compared as
  // 64-bit unsigned, so 9223372036854775808 is refused instead of turning negative. A float such
  // as 5.0 is refused too.
  const bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <=
                                                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                            : v->is_number_integer() && v->get<std::int64_t>() >= 0;
  if (!fits) Fail(where_, std::string(key) + " must be a non-negative integer");
  return v->get<std::int64_t>();
}

std::int64_t Obj::NonNegative(std::string_view key, std::int64_t def) const {
  return OptionalNonNegative(key).value_or(def);
}

std::uint64_t Obj::Unsigned(std::string_view key, std::uint64_t def) const {
  const auto* v = Raw(key);
  if (v == nullptr || v->is_null()) return def;
  // Unlike NonNegative, this takes the whole unsigned range, so a seed above the int64 maximum is
  // accepted.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    Fail(where_, std::string(key) + " must be a non-negative integer");
  }
  return v->get<std::uint64_t>();
}

std::optional<Time> Obj::TimeOf(std::string_view key) const {
  const auto* v = Raw(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Negative numbers are accepted here and mean times before 1970.
  if (v->is_number_integer()) return Time(std::chrono::seconds(v->get<std::int64_t>()));
  if (v->is_string()) {
    if (auto t = ParseRFC3339(v->get<std::string>())) return t;
  }
  Fail(where_, std::string(key) + " must be an RFC 3339 time (\"2024-05-01T12:00:00Z\") or seconds since 1970");
}

std::vector<const nlohmann::json*> Obj::Array(std::string_view key) const {
  // The pointers lead into the document, which saves copying the elements but ties them to its
  // lifetime.
  std::vector<const nlohmann::json*> out;
  const auto* v = Raw(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) Fail(where_, std::string(key) + " must be an array");
  for (const auto& e : *v) out.push_back(&e);
  return out;
}

std::optional<Obj> Obj::Child(std::string_view key) const {
  const auto* v = Raw(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // The Obj constructor rejects a member that is not an object, naming it by its full place.
  return Obj(*v, At(key));
}

namespace {

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  const auto r = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  // Parsing must stop exactly at the end of the field, so "1:" is not taken as a two-character
  // number. On failure pos stays where it was.
  if (r.ec != std::errc() || r.ptr != s.data() + pos + n) return false;
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view chars) {
  if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, "-") || !digits(s, pos, 2, mo) || !expect(s, pos, "-") ||
      !digits(s, pos, 2, d) || !expect(s, pos, "Tt ") || !digits(s, pos, 2, h) || !expect(s, pos, ":") ||
      !digits(s, pos, 2, mi) || !expect(s, pos, ":") || !digits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  // ok() checks the day against the month and leap years, so 2023-02-29 is refused.
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds; 23:59:60 comes out as 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit is worth 100 ms and each later one a tenth of that, so ".25" gives
    // 200,000,000 + 50,000,000 ns. After nine digits scale is 0 and further digits are read
    // without effect.
    std::int64_t scale = 100000000;
    const std::size_t start = pos;
    for (; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos, scale /= 10) {
      frac += nanoseconds((s[pos] - '0') * scale);
    }
    if (pos == start) return std::nullopt;
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ":") || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = minutes(sign * (oh * 60 + om));
  } else {
    // A time without a zone is refused, since it would not name one instant.
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 14:00:00+02:00 has an offset of 120 minutes and becomes
  // 12:00:00.
  const auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - offset;
  return time_point_cast<Clock::duration>(t + frac);
}

}  // namespace sim::store::detail
