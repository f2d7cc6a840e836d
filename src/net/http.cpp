// Header fields with canonical names, in-memory request bodies, and the
// error causes every HTTP client may report.
#include "net/http.h"

#include <algorithm>
#include <cstring>

namespace quenta::net {

namespace {

// Folds ASCII letters by hand, so no locale plays a part: "ETag" equals "etag", while any other
// byte must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// These errors are allocated once and not freed, so the references stay valid even while static
// objects are destroyed at exit.
const core::Err& ErrUnknownAuthority = *new core::Err(core::NewErr("certificate signed by unknown authority"));
const core::Err& ErrBodyTooLarge = *new core::Err(core::NewErr("response body too large"));
const core::Err& ErrResponseHeaderTimeout = *new core::Err(core::NewErr("timeout awaiting response headers"));

// The flag says that the next character begins a word, which holds at the start and after each
// "-". So "WWW-authenticate" gives "Www-Authenticate"; characters that are not letters pass
// unchanged.
std::string Headers::CanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalKey(name), std::string(value));
}

// The first match keeps its place and stored name, and later matches go: with A=1, B=2, A=3,
// setting A to 9 leaves A=9, B=2. An absent name is appended.
void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return sameName(f.first, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->second = std::string(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return sameName(f.first, name); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, name); });
}

// An absent name and an empty value give the same result; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (sameName(key, name)) return value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (sameName(key, name)) out.push_back(value);
  }
  return out;
}

// ErrEOF comes alone, on the call after the last byte: ten bytes read through a buffer of four
// give 4, 4, 2, then ErrEOF. An empty body gives ErrEOF at once.
core::Result<std::size_t> BytesReader::Read(std::span<char> buf) {
  if (pos_ >= bytes_.size()) return core::ErrEOF;
  std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void Request::SetBody(std::string text) {
  // Taken first, because the next line moves the text away.
  contentLength = static_cast<int64_t>(text.size());
  body = std::make_shared<BytesReader>(std::move(text));
}

}  // namespace quenta::net
