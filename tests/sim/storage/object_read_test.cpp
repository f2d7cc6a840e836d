// Reading stored objects over the wire: byte ranges and their headers, the
// bytes themselves, and the storage error documents of refused reads.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "net/storage_request.h"
#include "storage/storage.h"
#include "storage_fixture.h"

namespace sim::test {
namespace {

using namespace std::chrono_literals;

// first and length describe the bytes expected back, not those asked for: "bytes=990-5000" on the
// 1000-byte object expects 990 and 10.
struct RangeCase {
  const char* range;  // nullptr: no Range header
  int status;
  std::uint64_t first, length;  // expected bytes of the object
  const char* contentRange;     // "" when the answer has none
};

class ObjectReadTest : public StorageTest {};

TEST_F(ObjectReadTest, RangesSelectTheirBytes) {
  // An end past the object is cut to 999, and a suffix counts from the end: -10 starts at 1000 -
  // 10 = 990. A suffix longer than the object starts at 0 but still answers 206. The unit is
  // matched without regard to case. Reversed, multiple, malformed or foreign-unit ranges are
  // ignored and give the whole object with 200.
  const RangeCase cases[] = {
      {nullptr, 200, 0, 1000, ""},
      {"", 200, 0, 1000, ""},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=500-500", 206, 500, 1, "bytes 500-500/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"Bytes=1-2", 206, 1, 2, "bytes 1-2/1000"},
      {"bytes=5-1", 200, 0, 1000, ""},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
      {"bytes=abc", 200, 0, 1000, ""},
      {"items=0-1", 200, 0, 1000, ""},
      {"garbage", 200, 0, 1000, ""},
  };
  // One address serves the whole table, so the signature must not depend on the Range header.
  const std::string url = Sign("GET", "/storage/objects/" + KeyOf("movie"));
  // The tag is the quoted hash of the whole asset, so partial and full answers carry the same one.
  const std::string etag = "\"" + service().store.FindAsset("movie")->xxHash + "\"";
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range == nullptr ? "(no Range)" : c.range);
    Headers headers;
    // Null leaves the header out, while "" sends it empty; the table has a case for each.
    if (c.range != nullptr) headers.emplace_back("Range", c.range);
    const Reply r = Get(url, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header.Get("Content-Range"), c.contentRange);
    // Counts the bytes of this answer, not of the object: 100 for "bytes=0-99".
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header.Get("ETag"), etag);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not the raw bytes.
    EXPECT_TRUE(r.body == Content(kMovieSeed, c.first, c.length)) << "wrong bytes, " << r.body.size() << " of them";
  }
}

TEST_F(ObjectReadTest, UnsatisfiableRangesAreRefused) {
  const std::string movie = Sign("GET", "/storage/objects/" + KeyOf("movie"));
  const std::string empty = Sign("GET", "/storage/objects/" + KeyOf("empty"));
  // The last byte of the movie is 999, so a start of 1000 is already outside. "-0" asks for the
  // last zero bytes, and the empty object has no byte 0. These ranges are well formed, so they get
  // 416, unlike "bytes=5-1", which is ignored. Content-Range then gives just the object's size
  // after the star.
  const struct {
    std::string url;
    const char* range;
    const char* contentRange;
  } cases[] = {
      {movie, "bytes=1000-", "bytes */1000"},
      {movie, "bytes=5000-6000", "bytes */1000"},
      {movie, "bytes=-0", "bytes */1000"},
      {empty, "bytes=0-0", "bytes */0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = Get(c.url, {{"Range", c.range}});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.header.Get("Content-Range"), c.contentRange);
    EXPECT_NE(r.body.find("<Code>InvalidRange</Code>"), std::string::npos) << r.body;
  }
}

// The size probe of the transfer engine asks for offset 0 length 1, which
// it sends as an empty Range: the whole object comes back, and its size is
// read from it as the engine reads it.
TEST_F(ObjectReadTest, SizeProbeGetsTheWholeObject) {
  const std::string url = Sign("GET", "/storage/objects/" + KeyOf("movie"));
  auto [req, err] = quenta::net::CreateHTTPGetRequest(nullptr, url, quenta::net::ByteRange{0, 1});
  ASSERT_FALSE(err);
  // Shows that the header really is sent; without it this would merely repeat the case with no
  // Range.
  ASSERT_TRUE(req.header.Has("Range"));
  auto [resp, sendErr] = sim_.Client()->Do(req);
  ASSERT_FALSE(sendErr);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.size(), kMovieSize);
  const auto sizes = quenta::net::DeriveSizes(resp.header, 0);
  // With a 200 both lengths come out as the full size, although the probe asked for one byte.
  EXPECT_EQ(sizes.contentLength, static_cast<int64_t>(kMovieSize));
  EXPECT_EQ(sizes.totalLength, static_cast<int64_t>(kMovieSize));

  // Offset 100 and length 50 mean bytes 100 to 149, which is an ordinary range and gives a 206.
  auto [ranged, rangedErr] = quenta::net::CreateHTTPGetRequest(nullptr, url, quenta::net::ByteRange{100, 50});
  ASSERT_FALSE(rangedErr);
  auto [part, partErr] = sim_.Client()->Do(ranged);
  ASSERT_FALSE(partErr);
  EXPECT_EQ(part.status, 206);
  // Content-Length is 50 here, so the total of 1000 has to come from the part of Content-Range
  // after the slash.
  EXPECT_EQ(quenta::net::GetTotalContentLength(part.header), static_cast<int64_t>(kMovieSize));
  EXPECT_TRUE(part.body == Content(kMovieSeed, 100, 50));
}

TEST_F(ObjectReadTest, HeadStatesTheLengthWithoutBytes) {
  const std::string url = Sign("GET", "/storage/objects/" + KeyOf("movie"));
  // The address was signed for GET and is accepted for HEAD as well. The range 10-19 includes both
  // ends, hence the length of 10 below.
  const Reply r = sim_.Send("HEAD", url, {}, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header.Get("Content-Length"), "10");
  EXPECT_EQ(r.header.Get("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(r.body, "");
}

// The document a client reads: root Error with Code, Message, RequestId.
void expectError(const Reply& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/xml");
  // code and message are pasted into the pattern as regular expressions. Callers escape literal
  // dots and pass "[^<]*" where the wording does not matter.
  const std::regex doc("<\\?xml version=\"1\\.0\" encoding=\"UTF-8\"\\?>\\s*<Error><Code>" + code +
                       "</Code><Message>" + message + "</Message><RequestId>([0-9A-F]{16})</RequestId></Error>");
  std::smatch m;
  // regex_match needs the whole body to fit, so extra text fails. The ASSERT leaves before m[1] is
  // read from a failed match.
  ASSERT_TRUE(std::regex_match(r.body, m, doc)) << r.body;
  // The header and the document must name the same request id.
  EXPECT_EQ(r.header.Get("x-amz-request-id"), m[1].str());
}

TEST_F(ObjectReadTest, RefusedReadsAnswerWithTheErrorDocument) {
  const std::string path = "/storage/objects/" + KeyOf("movie");
  const std::string good = Sign("GET", path);
  std::string forged = good;
  // The signature is the last query parameter, so this swaps its final hex digit for one that is
  // sure to differ.
  forged.back() = forged.back() == '0' ? '1' : '0';
  // Cuts the address at the question mark, which removes the signature with the rest of the query.
  const std::string unsigned_ = good.substr(0, good.find('?'));

  expectError(Get(forged), 403, "SignatureDoesNotMatch",
              "The request signature we calculated does not match the signature you provided\\.");
  expectError(Get(unsigned_), 403, "SignatureDoesNotMatch", "[^<]*");
  // A PUT address used for a GET fails as a bad signature; the permission for HEAD does not extend
  // to other methods.
  expectError(Get(Sign("PUT", path)), 403, "SignatureDoesNotMatch", "[^<]*");
  // The signature is good but the lifetime is zero, so the status is the same 403 with a different
  // code and message.
  expectError(Get(Sign("GET", path, 0s)), 403, "AccessDenied", "Request has expired");
  // A correctly signed address gets past the signature check, so the unknown key shows up as 404.
  expectError(Get(Sign("GET", "/storage/objects/no-such-key")), 404, "NoSuchKey",
              "The specified key does not exist\\.");
  // The signature is checked before the key is looked up.
  expectError(Get(forged.replace(forged.find(KeyOf("movie")), KeyOf("movie").size(), "no-such-key")), 403,
              "SignatureDoesNotMatch", "[^<]*");
}

TEST_F(ObjectReadTest, ExpireAllExpiresAddressesGivenOut) {
  const std::string path = "/storage/objects/" + KeyOf("movie");
  const std::string before = Sign("GET", path);
  // Proves that the address worked, so the refusal below can be put down to ExpireAll.
  ASSERT_EQ(Get(before).status, 200);
  service().presigner.ExpireAll();
  expectError(Get(before), 403, "AccessDenied", "Request has expired");
  // The same path signed afresh works at once, so ExpireAll does not block the key or later
  // addresses.
  EXPECT_EQ(Get(Sign("GET", path)).status, 200);
}

}  // namespace
}  // namespace sim::test
