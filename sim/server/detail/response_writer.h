// Sends an answer's body after its head, on either transport, with the
// injected body faults applied on the way: a stall, a truncation or a
// flipped byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace sim::server::detail {

// One connection's byte stream, as the body writer needs it.
class Wire {
 public:
  virtual ~Wire() = default;
  // Writes first then second completely; false on failure.
  virtual bool Write(std::string_view first, std::string_view second = {}) = 0;
  // Writes length bytes of the file from offset; false on failure.
  virtual bool SendFile(int fileFd, std::uint64_t offset, std::uint64_t length) = 0;
  // The socket descriptor, for waiting on the peer.
  virtual int Fd() const = 0;
};

// The bytes of an answer's body: text in memory or a range of an open file.
class BodySource {
 public:
  // The body of response; nullopt with an error text when its file cannot
  // be opened or is shorter than the range.
  static std::optional<BodySource> Open(const Response& response, std::string* error);
  BodySource(BodySource&& other) noexcept;
  BodySource& operator=(BodySource&&) = delete;
  ~BodySource();

  std::uint64_t Length() const { return length_; }

 private:
  BodySource() = default;
  friend bool SendBody(Wire&, std::string_view, const BodySource&, bool, const BodyFault&);

  const std::string* text_ = nullptr;  // the response's body, when not a file
  int fd_ = -1;                        // the open file, when a file
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// Sends head, then (unless headOnly) the body with fault applied. True when
// the whole answer went out and the connection may carry another request;
// false when it failed or the fault cut it short (the caller closes).
bool SendBody(Wire& wire, std::string_view head, const BodySource& body, bool headOnly, const BodyFault& fault);

}  // namespace sim::server::detail
