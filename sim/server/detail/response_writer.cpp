// Body sending with faults: the body is cut at the earliest of a stall or
// a truncation, and a corrupted byte is sent flipped between two clean runs.
#include "server/detail/response_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/detail/connections.h"

namespace sim::server::detail {

namespace {

// Turns a body and its scripted faults into writes on one connection. BodySource::Open settles
// where the bytes come from, then SendBody asks planFor how many go out and how the answer ends,
// and passes that plan to sendText or sendFile. Both rely on planFor's bounds: the cut is at most
// the body length and a corrupted offset lies below the cut.
enum class Cut { Complete, Stall, Truncate };

struct Plan {
  std::uint64_t cut = 0;                  // body bytes that go out
  Cut ending = Cut::Complete;
  std::optional<std::uint64_t> corruptAt;  // below cut
};

// Offsets at or past the body length have no effect. With length 100, truncateAfter 40 and
// stallAfter 60 give a cut of 40 that truncates; stallAfter 40 would stall there instead.
Plan planFor(std::uint64_t length, const BodyFault& fault) {
  Plan plan{length, Cut::Complete, std::nullopt};
  if (fault.truncateAfter && *fault.truncateAfter < plan.cut) {
    plan.cut = *fault.truncateAfter;
    plan.ending = Cut::Truncate;
  }
  // A stall at the same offset as a truncation wins: it is the harder case
  // for a client, and the one a script naming both most likely wants.
  if (fault.stallAfter && *fault.stallAfter < length && *fault.stallAfter <= plan.cut) {
    plan.cut = *fault.stallAfter;
    plan.ending = Cut::Stall;
  }
  // A byte at or after the cut is not sent, so there is nothing to flip.
  if (fault.corruptAt && *fault.corruptAt < plan.cut) plan.corruptAt = fault.corruptAt;
  return plan;
}

bool readByte(int fd, std::uint64_t offset, char& byte) {
  for (;;) {
    ssize_t n = ::pread(fd, &byte, 1, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

bool sendText(Wire& wire, std::string_view head, std::string_view text, const Plan& plan) {
  text = text.substr(0, plan.cut);
  if (!plan.corruptAt) return wire.Write(head, text);
  const auto at = static_cast<std::size_t>(*plan.corruptAt);
  // Inverts all eight bits, so 0x41 goes out as 0xBE.
  const char flipped = static_cast<char>(~static_cast<unsigned char>(text[at]));
  return wire.Write(head, text.substr(0, at)) && wire.Write(std::string_view(&flipped, 1)) &&
         wire.Write(text.substr(at + 1));
}

bool sendFile(Wire& wire, std::string_view head, int fd, std::uint64_t offset, const Plan& plan) {
  if (!wire.Write(head)) return false;
  if (!plan.corruptAt) return wire.SendFile(fd, offset, plan.cut);
  const auto at = *plan.corruptAt;
  char byte = 0;
  // The flipped byte has to be fetched into memory; the runs around it still go through SendFile.
  if (!wire.SendFile(fd, offset, at) || !readByte(fd, offset + at, byte)) return false;
  byte = static_cast<char>(~static_cast<unsigned char>(byte));
  return wire.Write(std::string_view(&byte, 1)) && wire.SendFile(fd, offset + at + 1, plan.cut - at - 1);
}

}  // namespace

std::optional<BodySource> BodySource::Open(const Response& response, std::string* error) {
  BodySource body;
  if (!response.file) {
    // Borrowed, not copied: the response must outlive this BodySource.
    body.text_ = &response.body;
    body.length_ = response.body.size();
    return body;
  }
  const FileBody& file = *response.file;
  body.fd_ = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (body.fd_ < 0) {
    *error = "cannot open " + file.path + ": " + std::strerror(errno);
    // The early returns after a successful open leave closing the descriptor to body's destructor.
    return std::nullopt;
  }
  struct stat st {};
  // The offset is checked first so that the subtraction cannot wrap, and no offset + length sum
  // can overflow. A size of 100 with offset 90 and length 20 fails, as 10 < 20.
  if (::fstat(body.fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < file.offset ||
      static_cast<std::uint64_t>(st.st_size) - file.offset < file.length) {
    *error = "range beyond the end of " + file.path;
    return std::nullopt;
  }
  body.offset_ = file.offset;
  body.length_ = file.length;
  return body;
}

BodySource::BodySource(BodySource&& other) noexcept
    : text_(other.text_), fd_(other.fd_), offset_(other.offset_), length_(other.length_) {
  // Leaves the descriptor with one owner; otherwise both destructors would close it.
  other.fd_ = -1;
}

BodySource::~BodySource() {
  if (fd_ >= 0) ::close(fd_);
}

bool SendBody(Wire& wire, std::string_view head, const BodySource& body, bool headOnly, const BodyFault& fault) {
  // Body faults are not applied here, since no body goes out.
  if (headOnly) return wire.Write(head);
  const Plan plan = planFor(body.length_, fault);
  const bool sent = body.text_ != nullptr ? sendText(wire, head, *body.text_, plan)
                                          : sendFile(wire, head, body.fd_, body.offset_, plan);
  if (!sent) return false;
  switch (plan.ending) {
    case Cut::Complete:
      return true;
    case Cut::Stall:
      WaitForPeerToLeave(wire.Fd());
      return false;
    case Cut::Truncate:
      return false;
  }
  return false;
}

}  // namespace sim::server::detail
