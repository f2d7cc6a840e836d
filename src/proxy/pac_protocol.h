// The frames the worker and the proxy-script helper (quenta-pac) exchange
// over the helper's standard input and output. Shared by both sides, so it
// depends on nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenta::proxy::pac_protocol {

// A frame is one byte of kind, four bytes of payload length (little endian)
// and the payload.
//
// The worker sends one kRequest; the helper then sends any number of
// questions (kResolve, kMyAddress), each answered by one kAnswer before the
// helper goes on, and alerts (kAlert, not answered); it ends with exactly one
// kResult or kError.
enum class Kind : char {
  kRequest = 'Q',    // worker → helper: fields script, URL, host
  kAnswer = 'A',     // worker → helper: an address; empty: no address
  kResolve = 'D',    // helper → worker: the address of this host name?
  kMyAddress = 'M',  // helper → worker: the address of this machine? (empty payload)
  kAlert = 'L',      // helper → worker: a text the script passed to alert()
  kResult = 'R',     // helper → worker: the string FindProxyForURL returned
  kError = 'E',      // helper → worker: why the evaluation failed
};

inline constexpr std::size_t kHeaderSize = 5;
// The largest request (script and arguments) the worker sends.
inline constexpr uint32_t kMaxRequest = (8u << 20) + 64 * 1024;
// The largest frame the helper may send; the worker treats more as a fault.
inline constexpr uint32_t kMaxHelperFrame = 64 * 1024;
// The largest host name the helper asks about.
inline constexpr std::size_t kMaxHostName = 253;

inline void AppendFrame(std::string& out, Kind kind, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xffu));
  out.append(payload);
}

inline std::string Frame(Kind kind, std::string_view payload) {
  std::string out;
  AppendFrame(out, kind, payload);
  return out;
}

// Four bytes of length, little endian, at p.
inline uint32_t ReadLength(const char* p) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

// The payload length written in a header of kHeaderSize bytes.
inline uint32_t PayloadLength(std::string_view header) { return ReadLength(header.data() + 1); }

// A field of a request payload: four bytes of length, then the bytes.
inline void AppendField(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xffu));
  out.append(field);
}

// Takes the next field off the front of payload; nothing when it is cut short.
inline std::optional<std::string_view> NextField(std::string_view& payload) {
  if (payload.size() < 4) return std::nullopt;
  const uint32_t len = ReadLength(payload.data());
  if (payload.size() - 4 < len) return std::nullopt;
  std::string_view field = payload.substr(4, len);
  payload.remove_prefix(4 + std::size_t{len});
  return field;
}

}  // namespace quenta::proxy::pac_protocol
