// Fuzzes the line checker with arbitrary input lines, and the agreement of
// signer and checker with arbitrary types and payloads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_scan.h"
#include "ipc/auth_reader.h"
#include "ipc/line_signer.h"

namespace {

using namespace quenta;

const ipc::AuthKey& key() {
  static const ipc::AuthKey k = [] {
    ipc::AuthKey x{};
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<unsigned char>(i * 7 + 3);
    return x;
  }();
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // 1. Every line of the input through one checker: no crash, and whatever
  //    is forwarded is one valid JSON object with a non-empty type.
  ipc::LineAuthenticator auth(key());
  std::string_view rest = input;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    uint64_t before = auth.lastSeq();
    auto [out, err] = auth.transformLine(line);
    if (err || out.empty()) {
      check(auth.lastSeq() == before);
      continue;
    }
    check(auth.lastSeq() > before);
    check(out.back() == '\n');
    check(core::json::Validate(out) == nullptr);
  }

  // 2. The input split at its first NUL into a type and a payload: when the
  //    payload is valid JSON, a line the signer makes is always accepted.
  std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view type = input.substr(0, nul);
  std::string_view payload = input.substr(nul + 1);
  if (type.empty() || core::json::Validate(payload) != nullptr) return 0;
  ipc::LineSigner signer(key());
  auto [line, serr] = signer.Sign(type, payload);
  check(serr == nullptr);
  ipc::LineAuthenticator fresh(key());
  auto [fwd, ferr] = fresh.transformLine(line);
  check(ferr == nullptr && !fwd.empty());
  return 0;
}
