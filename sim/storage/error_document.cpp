// Storage error documents.
#include "storage/error_document.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace sim::storage {

namespace {

// Works in one pass over the input, so the ampersands it writes are never escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". The reserved size is only a starting point, since escapes lengthen the
// text.
std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string NewRequestId() {
  std::array<unsigned char, 8> raw{};
  // If OpenSSL's generator fails, every byte is drawn again from random_device, so the identifier
  // is never left at its zero fill.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned char b : raw) {
    // High four bits first, so each byte reads as usual: 0xA3 gives "A3", and a byte below 16
    // keeps its leading zero.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string ErrorDocument(std::string_view code, std::string_view message, std::string_view requestId) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  doc += escapeXml(code);
  doc += "</Code><Message>";
  doc += escapeXml(message);
  doc += "</Message><RequestId>";
  doc += escapeXml(requestId);
  doc += "</RequestId></Error>";
  return doc;
}

// The identifier is made once and put in both the body and the header, so the two match within one
// answer.
server::Response ErrorResponse(int status, std::string_view code, std::string_view message) {
  const std::string requestId = NewRequestId();
  server::Response r = server::Response::Text(status, "application/xml", ErrorDocument(code, message, requestId));
  r.Set("x-amz-request-id", requestId);
  return r;
}

server::Response SignatureDoesNotMatch() {
  return ErrorResponse(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you provided.");
}

// Shares status 403 with SignatureDoesNotMatch, so clients can tell the two apart only by the
// document's code and message.
server::Response RequestExpired() { return ErrorResponse(403, "AccessDenied", "Request has expired"); }

server::Response NoSuchKey() { return ErrorResponse(404, "NoSuchKey", "The specified key does not exist."); }

server::Response NoSuchUpload() {
  return ErrorResponse(404, "NoSuchUpload",
                       "The specified upload does not exist. The upload may have been aborted or completed.");
}

// The message may hold markup characters, since ErrorDocument escapes it.
server::Response InvalidArgument(std::string_view message) { return ErrorResponse(400, "InvalidArgument", message); }

}  // namespace sim::storage
