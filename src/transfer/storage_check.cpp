// The reading of storage error answers: status classes, the XML error
// document (parsed without any document type, so nothing in it can expand),
// the expired-address case and the codes worth retrying.
#include "transfer/storage_check.h"

#include <array>
#include <exception>
#include <string>

#include <pugixml.hpp>

#include "core/format.h"

namespace quenta::transfer {

namespace {

constexpr std::array<std::string_view, 4> kRetryableCodes = {"RequestError", "RequestTimeout", "ResponseTimeout",
                                                             "OperationAborted"};

struct ErrorDocument {
  std::string code;
  std::string message;
};

// The XML reader's error for a body that is not <Error>...</Error>, or null.
// Document types are kept as nodes only to be refused: entity declarations
// live there, and a storage answer never needs one.
core::Err readErrorDocument(std::string_view body, ErrorDocument& out) {
  constexpr unsigned kFlags = pugi::parse_default | pugi::parse_doctype;
  try {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), kFlags, pugi::encoding_utf8);
    if (!parsed) return core::Errorf("%s at offset %d", parsed.description(), static_cast<int64_t>(parsed.offset));
    for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
      if (node.type() == pugi::node_doctype) return core::NewErr("a document type declaration is not allowed");
    }
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "Error") {
      return core::Errorf("expected element type <Error> but have <%s>", root.name());
    }
    out.code = root.child("Code").child_value();
    out.message = root.child("Message").child_value();
    return nullptr;
  } catch (const std::exception& e) {
    return core::NewErr(e.what());
  }
}

}  // namespace

bool IsRetryableStorageCode(std::string_view code) {
  for (std::string_view c : kRetryableCodes) {
    if (c == code) return true;
  }
  return false;
}

StorageCheck checkS3ResponseError(int status, std::string_view body) {
  if (status < 400) return {};
  if (status >= 500) return {false, core::Errorf("[%d] S3 Internal error", status)};
  if (body.empty()) return {true, core::Errorf("[%d] S3 error without message", status)};

  ErrorDocument doc;
  if (core::Err xmlErr = readErrorDocument(body, doc)) {
    core::Err readingErr = core::Errorf("%v\nfailed to unmarshal error message", xmlErr);
    return {true, core::Errorf("[%d] S3 error. Failed parsing error message\n%w", status, readingErr)};
  }
  if (doc.code == "AccessDenied" &&
      (doc.message.find("expired") != std::string::npos || doc.message.find("denied") != std::string::npos)) {
    return {false, core::NewEnumeratedError(core::URLExpiredError, core::Errorf("[%d] S3 error", status))};
  }
  core::Err err = core::Errorf("[%d %s] S3 error. %s", status, doc.code, doc.message);
  return {!IsRetryableStorageCode(doc.code), std::move(err)};
}

}  // namespace quenta::transfer
