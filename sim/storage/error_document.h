// The storage error answer: an XML document with root "Error" and the
// children "Code", "Message" and "RequestId", and the fixed answers storage
// gives for each failure.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"

namespace sim::storage {

// A random request identifier (16 upper-case hexadecimal digits), also sent
// as "x-amz-request-id" on every storage answer.
std::string NewRequestId();

std::string ErrorDocument(std::string_view code, std::string_view message, std::string_view requestId);

// An error answer with the document as body (Content-Type application/xml).
server::Response ErrorResponse(int status, std::string_view code, std::string_view message);

// The answers of the common failures.
server::Response SignatureDoesNotMatch();  // 403
server::Response RequestExpired();         // 403 AccessDenied "Request has expired"
server::Response NoSuchKey();              // 404
server::Response NoSuchUpload();           // 404
server::Response InvalidArgument(std::string_view message);  // 400

}  // namespace sim::storage
