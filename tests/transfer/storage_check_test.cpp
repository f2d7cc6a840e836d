// The reading of storage answers: every status class, every kind of error
// document, the expired address, and documents that must not be trusted.
#include "transfer/storage_check.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace quenta::transfer {
namespace {

// The texts go in as they are, without escaping, so a caller that wants markup characters in a
// message passes them escaped, as in "a &lt; b".
std::string document(std::string_view code, std::string_view message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) + "</Code><Message>" +
         std::string(message) + "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

// Each row gives a status and a body and expects four things: whether it is an error, whether a
// retry is pointless, the whole text of the error chain with one error per line, and whether the
// chain contains the expired address.
TEST(StorageCheckTest, ClassifiesEveryAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool isError;
    bool fatal;
    std::string text;
    bool expired;
  };
  // The status is judged first. Below 400 the body is ignored, even an error document in a 206,
  // and a 5xx can be retried without its document being used. Otherwise the code decides.
  // AccessDenied needs its message as well: "Request has expired" means an address to renew, while
  // "Access Denied" is final. The word "expired" under another code changes nothing.
  const Case cases[] = {
      {"success", 200, "", false, false, "", false},
      {"partial content", 206, "<Error><Code>InternalError</Code></Error>", false, false, "", false},
      {"redirect", 399, "garbage", false, false, "", false},
      {"service unavailable", 503, document("SlowDown", "Reduce your request rate."), true, false,
       "[503] S3 Internal error", false},
      {"internal error without body", 500, "", true, false, "[500] S3 Internal error", false},
      {"not found without body", 404, "", true, true, "[404] S3 error without message", false},
      {"expired address", 403, document("AccessDenied", "Request has expired"), true, false,
       "[600] The URL is expired\n[403] S3 error", true},
      {"denied address", 403, document("AccessDenied", "Request was denied by policy"), true, false,
       "[600] The URL is expired\n[403] S3 error", true},
      {"access denied otherwise", 403, document("AccessDenied", "Access Denied"), true, true,
       "[403 AccessDenied] S3 error. Access Denied", false},
      {"expired in another code", 403, document("SignatureDoesNotMatch", "The signature has expired"), true, true,
       "[403 SignatureDoesNotMatch] S3 error. The signature has expired", false},
      {"request timeout", 400, document("RequestTimeout", "Your socket connection timed out."), true, false,
       "[400 RequestTimeout] S3 error. Your socket connection timed out.", false},
      {"request error", 400, document("RequestError", "r"), true, false, "[400 RequestError] S3 error. r", false},
      {"response timeout", 400, document("ResponseTimeout", "t"), true, false,
       "[400 ResponseTimeout] S3 error. t", false},
      {"operation aborted", 409, document("OperationAborted", "a"), true, false,
       "[409 OperationAborted] S3 error. a", false},
      {"invalid argument", 400, document("InvalidArgument", "Part number must be an integer"), true, true,
       "[400 InvalidArgument] S3 error. Part number must be an integer", false},
      {"escaped message", 400, document("InvalidArgument", "a &lt; b &amp; c"), true, true,
       "[400 InvalidArgument] S3 error. a < b & c", false},
      {"missing members", 404, "<Error/>", true, true, "[404 ] S3 error. ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageCheck got = checkS3ResponseError(c.status, c.body);
    ASSERT_EQ(got.err != nullptr, c.isError);
    // A success carries no error, so the remaining columns of its row mean nothing.
    if (!c.isError) continue;
    EXPECT_EQ(got.fatal, c.fatal);
    EXPECT_EQ(core::ErrText(got.err), c.text);
    // Looks through the chain, because the expired error is joined with the error for the 403
    // status and is not the whole of it.
    EXPECT_EQ(core::Is(got.err, core::URLExpiredError), c.expired);
  }
}

// With status 403 a readable document could mean an expired address. One that cannot be read must
// not be taken for that, even where the text AccessDenied occurs in it, so the answer is final.
TEST(StorageCheckTest, UnreadableDocumentsAreFatalWithTheReadersError) {
  struct Case {
    const char* name;
    std::string body;
    std::string readerError;  // the reader's error, the first line of the cause
  };
  // The offsets count from zero: the plain text is 26 characters long and the reader stops at its
  // end, while 31 is the last of the 32 characters of the unclosed document.
  const Case cases[] = {
      {"not xml", "Service is down, try later", "No document element found at offset 26"},
      {"unclosed element", "<Error><Code>AccessDenied</Code>", "Start-end tags mismatch at offset 31"},
      {"another root", "<Fault><Code>AccessDenied</Code></Fault>", "expected element type <Error> but have <Fault>"},
      // An entity declared in a document type must never expand, so the
      // whole document is refused.
      {"document type with an entity",
       "<?xml version=\"1.0\"?><!DOCTYPE Error [<!ENTITY x \"expired\">]>"
       "<Error><Code>AccessDenied</Code><Message>&x;</Message></Error>",
       "a document type declaration is not allowed"},
      {"external entity",
       "<!DOCTYPE Error [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Error><Code>&x;</Code></Error>",
       "a document type declaration is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageCheck got = checkS3ResponseError(403, c.body);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.fatal);
    EXPECT_FALSE(core::Is(got.err, core::URLExpiredError));
    // Three errors joined by line breaks: the summary with the status, the reader's own error, and
    // the general failure to read the document.
    EXPECT_EQ(core::ErrText(got.err), "[403] S3 error. Failed parsing error message\n" + c.readerError +
                                          "\nfailed to unmarshal error message");
  }
}

// Codes match whole and with their case, so neither "requesttimeout" nor "RequestTimeoutX" counts.
// InternalError is not in this set either; server failures are retried because of their 5xx
// status.
TEST(StorageCheckTest, RetryableCodes) {
  for (const char* code : {"RequestError", "RequestTimeout", "ResponseTimeout", "OperationAborted"}) {
    EXPECT_TRUE(IsRetryableStorageCode(code)) << code;
  }
  for (const char* code : {"", "requesttimeout", "RequestTimeoutX", "InternalError", "AccessDenied"}) {
    EXPECT_FALSE(IsRetryableStorageCode(code)) << code;
  }
}

}  // namespace
}  // namespace quenta::transfer
