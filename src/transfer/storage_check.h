// The reading of storage answers: a status of 400 or more becomes an error,
// the storage XML error document decides whether it is fatal, and an
// expired address is recognised so the part can be retried with a new one.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quenta::transfer {

struct StorageCheck {
  bool fatal = false;
  core::Err err;  // null: no error
};

// Codes of the storage error document that are worth retrying.
bool IsRetryableStorageCode(std::string_view code);

// Below 400: no error. 500 and above: "[%d] S3 Internal error", not fatal.
// 400-499: the body is read as <Error><Code/><Message/></Error>: empty →
// "[%d] S3 error without message" (fatal); unreadable → "[%d] S3 error.
// Failed parsing error message" and the reader's error (fatal); AccessDenied
// with a message containing "expired" or "denied" → the expired-address
// error (core::URLExpiredError around "[%d] S3 error"), not fatal; a
// retryable code → "[%d %s] S3 error. %s", not fatal; any other code → the
// same text, fatal.
StorageCheck checkS3ResponseError(int status, std::string_view body);

}  // namespace quenta::transfer
