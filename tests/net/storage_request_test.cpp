// Tests of storage requests (range texts, the Range header, client headers),
// the size header readers, and the size probe against a local server.
#include "net/storage_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wait_group.h"
#include "net/environment.h"
#include "support/sync.h"
#include "support/test_server.h"

namespace quenta::net {
namespace {

// Sets the client identity for one test and puts the old one back.
class StorageRequestTest : public ::testing::Test {
 protected:
  // The old identity is read before the new one is written, since TearDown has nothing else to
  // restore from. The tests below rely on this value twice: as it stands in X-Korvid-Client, and
  // behind "korvid-" in User-Agent.
  void SetUp() override {
    old_ = KorvidClientID();
    SetKorvidClientID("quenta/1.4.2");
  }
  void TearDown() override { SetKorvidClientID(old_); }

 private:
  // Filled by SetUp and written back by TearDown, which gtest runs even when an ASSERT ends the
  // test body early, so the changed identity does not leak into later tests.
  std::string old_;
};

// The last position in a range text is inclusive, so it is offset + length - 1: 100 and 50 give
// 100 + 50 - 1 = 149. The last row starts beyond 32 bits, so arithmetic in a narrower type would
// show up here.
TEST(ByteRangeTest, RangeText) {
  const struct {
    ByteRange r;
    std::string want;
  } cases[] = {
      {{0, 1}, ""},  // the one range written as nothing
      {{1, 1}, "bytes=1-1"},
      {{0, 2}, "bytes=0-1"},
      {{100, 50}, "bytes=100-149"},
      {{5'000'000'000, 1'000'000}, "bytes=5000000000-5000999999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.ToRangeHeader(), c.want) << c.r.Offset << "+" << c.r.Length;
  }
}

// A length of zero or below means no Range header, whatever the offset: {10, -1} drops its offset
// of 10 as well. {0, 1} differs from these, as its header is sent with an empty value.
TEST_F(StorageRequestTest, GetCarriesClientHeadersAndARangeOnlyForALength) {
  const struct {
    ByteRange r;
    std::optional<std::string> range;  // none: no Range header at all
  } cases[] = {
      {{100, 50}, "bytes=100-149"},
      {{0, 1}, ""},  // present and empty
      {{0, 0}, std::nullopt},
      {{10, -1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [req, err] = CreateHTTPGetRequest(nullptr, "https://store.example/b/k?X-Sig=abc", c.r);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url.host, "store.example");
    EXPECT_EQ(req.url.rawQuery, "X-Sig=abc");
    ASSERT_NE(req.ctx, nullptr);  // Background when none is given
    EXPECT_FALSE(req.ctx->Done());
    // Presence is checked apart from the value, because an empty Range and a missing one are
    // different outcomes here and comparing texts alone could blur them.
    EXPECT_EQ(req.header.Has("Range"), c.range.has_value()) << c.r.Offset << "+" << c.r.Length;
    if (c.range) {
      EXPECT_EQ(req.header.Get("Range"), *c.range);
    }
    EXPECT_EQ(req.header.Get("X-Korvid-Client"), "quenta/1.4.2");
    EXPECT_EQ(req.header.Get("User-Agent"), "korvid-quenta/1.4.2");
    EXPECT_FALSE(req.header.Has("Authorization"));  // the address authorises
    EXPECT_EQ(req.body, nullptr);
  }
}

// Cancelling only after both requests exist shows that each one keeps its link to the caller's
// scope. A request that fell back to a fresh background scope would not report Done here.
TEST_F(StorageRequestTest, RequestsAreBoundToTheGivenScope) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto get = CreateHTTPGetRequest(ctx, "https://store.example/k", ByteRange{});
  auto put = CreateHTTPPUTRequest(ctx, "https://store.example/k", nullptr);
  ASSERT_TRUE(get.ok() && put.ok());
  cancel();
  EXPECT_TRUE(get.value.ctx->Done());
  EXPECT_TRUE(put.value.ctx->Done());
}

TEST_F(StorageRequestTest, PutCarriesTheBodyAndClientHeadersButNoRange) {
  struct Body final : core::Reader {
    // Reports the end at once, so the 4096 passed below cannot come from measuring the body: the
    // request has to carry the length its caller declares.
    core::Result<std::size_t> Read(std::span<char>) override { return core::ErrEOF; }
  };
  auto body = std::make_shared<Body>();
  auto [req, err] = CreateHTTPPUTRequest(nullptr, "https://store.example/b/k?partNumber=3", body, 4096);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.url.path, "/b/k");
  // Compares pointers, so the request must hold the very reader it was given.
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.contentLength, 4096);
  ASSERT_NE(req.ctx, nullptr);
  EXPECT_FALSE(req.header.Has("Range"));
  EXPECT_EQ(req.header.Get("X-Korvid-Client"), "quenta/1.4.2");
  EXPECT_EQ(req.header.Get("User-Agent"), "korvid-quenta/1.4.2");
  EXPECT_FALSE(req.header.Has("Authorization"));
}

TEST_F(StorageRequestTest, AddressesThatCannotBeParsedOrFetchedAreRefused) {
  // The first address never closes its IPv6 bracket, the second ends in a control character. Keep
  // \x7f last in its literal: a hex escape takes in any hex digits that follow it.
  for (const char* bad : {"http://[::1/k", "https://store.example/k\x7f"}) {
    auto get = CreateHTTPGetRequest(nullptr, bad, ByteRange{0, 10});
    EXPECT_NE(get.err, nullptr) << bad;
    auto put = CreateHTTPPUTRequest(nullptr, bad, nullptr);
    EXPECT_NE(put.err, nullptr) << bad;
  }
  // Only http and https can ever be fetched.
  for (const auto& [address, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"file:///etc/passwd", "file"}, {"gopher://127.0.0.1:70/1", "gopher"}, {"//store.example/k", ""}}) {
    // An address without a scheme gets the same refusal with nothing between the quotes, which is
    // why its row pairs it with an empty text.
    const std::string refusal = "unsupported protocol scheme \"" + scheme + "\"";
    EXPECT_EQ(core::ErrText(CreateHTTPGetRequest(nullptr, address, ByteRange{0, 10}).err), refusal) << address;
    EXPECT_EQ(core::ErrText(CreateHTTPPUTRequest(nullptr, address, nullptr).err), refusal) << address;
  }
  // Schemes are matched without regard to case, so the upper-case spelling passes the same check.
  EXPECT_EQ(CreateHTTPGetRequest(nullptr, "HTTPS://store.example/k", ByteRange{0, 10}).err, nullptr);
}

Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

// The fallback -7 is a number that no row's header contains, so a result of -7 can only mean that
// the value was rejected or absent. A well-formed negative such as -5 is passed through, so
// callers can receive one.
TEST(SizeHeadersTest, ContentLength) {
  const struct {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, -7}, {"0", 0}, {"123", 123}, {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", -7},  // does not fit
      {"", -7}, {"12x", -7}, {" 12", -7}, {"abc", -7}, {"-5", -5},
  };
  for (const auto& c : cases) {
    Headers h;
    // Nothing is set for an absent value, which keeps that row apart from the one with an empty
    // text. The name is in lower case here and capitalised in the DeriveSizes rows, so the reader
    // has to find both.
    if (c.value) h.Set("content-length", *c.value);
    EXPECT_EQ(GetContentLength(h, -7), c.want) << c.value.value_or("(absent)");
  }
}

// Zero stands for "no usable total". The total is held only against the two positions before the
// slash, and equality with the end is enough: 99 passes for 0-99, although those positions span
// 100 bytes.
TEST(SizeHeadersTest, TotalFromContentRange) {
  const struct {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {"bytes 0-99/1000", 1000},
      {"bytes 900-999/1000", 1000},
      {"bytes 0-99/99", 99},     // at least the end: accepted
      {"bytes 0-99/50", 0},      // below the end
      {"bytes 200-99/150", 0},   // below the start
      {"bytes */1000", 0},
      {"bytes 0-99/*", 0},
      {"bytes=0-99/1000", 0},
      {"bytes  0-99/1000", 1000},  // a run of spaces
      {"bytes 0-99/1000 trailing", 1000},
      {std::nullopt, 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.value) h.Set("Content-Range", *c.value);
    EXPECT_EQ(GetTotalContentLength(h), c.want) << c.value.value_or("(absent)");
  }
}

// A range length of 0 asks for the whole object, and then the content length doubles as the total
// if Content-Range gives none. For a ranged part the total stays 0, meaning unknown. Without
// Content-Length the requested length steps in, hence 100 in the fourth row. In the last row 50
// lies below the end 99, so that total is dropped and 80 serves for both.
TEST(SizeHeadersTest, DeriveSizes) {
  const struct {
    const char* name;
    Headers h;
    int64_t rangeLength;
    int64_t wantContent, wantTotal;
  } cases[] = {
      {"whole object", headers({{"Content-Length", "500"}}), 0, 500, 500},
      {"ranged part without total", headers({{"Content-Length", "500"}}), 100, 500, 0},
      {"ranged part with total", headers({{"Content-Length", "100"}, {"Content-Range", "bytes 0-99/1000"}}), 100,
       100, 1000},
      {"no headers, ranged", headers({}), 100, 100, 0},
      {"no headers, whole", headers({}), 0, 0, 0},
      {"inconsistent total, whole", headers({{"Content-Length", "80"}, {"Content-Range", "bytes 0-99/50"}}), 0, 80,
       80},
  };
  for (const auto& c : cases) {
    const DerivedSizes s = DeriveSizes(c.h, c.rangeLength);
    EXPECT_EQ(s.contentLength, c.wantContent) << c.name;
    EXPECT_EQ(s.totalLength, c.wantTotal) << c.name;
  }
}

// ---- GetHeader against a local server ----

FindProxyFunc direct() {
  // Success with an empty optional means "no proxy", so the probes connect straight to the test
  // server.
  return [](const Url&) -> core::Result<std::optional<Url>> { return std::optional<Url>{}; };
}

// Looks at names only, so a field with an empty value counts as present; the probe's Range is such
// a field. Both sides are canonicalised because the spelling received may differ in case.
bool hasHeader(const test::ServerRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (Headers::CanonicalKey(n) == Headers::CanonicalKey(name)) return true;
  }
  return false;
}

TEST_F(StorageRequestTest, GetHeaderReturnsTheHeadOfAOneByteGet) {
  test::TestServer server;
  // The reply lists no Content-Length, yet 70'000 is expected below, so the test depends on the
  // server deriving it from the body.
  server.On("GET", "/whole", test::Reply{200, {{"X-Object", "a"}}, std::string(70'000, 'x')});
  server.On("GET", "/ranged",
            test::Reply{206, {{"Content-Range", "bytes 0-0/1000"}}, "x"});
  server.On("GET", "/missing", test::Reply{404, {}, "no such key"});

  auto [whole, err] = GetHeader(nullptr, server.URL("/whole?X-Sig=s"), direct());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(whole.Get("X-Object"), "a");
  const DerivedSizes s = DeriveSizes(whole, 0);
  EXPECT_EQ(s.contentLength, 70'000);
  EXPECT_EQ(s.totalLength, 70'000);

  auto ranged = GetHeader(nullptr, server.URL("/ranged"), direct());
  ASSERT_EQ(ranged.err, nullptr) << core::ErrText(ranged.err);
  EXPECT_EQ(GetTotalContentLength(ranged.value), 1000);

  // Any answer is a head; what it means is the caller's business.
  auto missing = GetHeader(nullptr, server.URL("/missing"), direct());
  ASSERT_EQ(missing.err, nullptr) << core::ErrText(missing.err);
  // "no such key" is 11 characters long, so the length of the error body comes through and not the
  // fallback 0.
  EXPECT_EQ(GetContentLength(missing.value, 0), 11);

  // Each probe is a GET with the client headers and an empty Range.
  const std::vector<test::ServerRequest> got = server.Received();
  // Stops the test here if a request is missing, since got[0] is read further down. The probes ran
  // one after another, so the first entry belongs to /whole.
  ASSERT_EQ(got.size(), 3u);
  for (const test::ServerRequest& r : got) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(hasHeader(r, "Range")) << r.target;
    EXPECT_EQ(r.Header("Range"), "") << r.target;
    EXPECT_EQ(r.Header("X-Korvid-Client"), "quenta/1.4.2");
    EXPECT_EQ(r.Header("User-Agent"), "korvid-quenta/1.4.2");
    EXPECT_FALSE(hasHeader(r, "Authorization"));
  }
  EXPECT_EQ(got[0].target, "/whole?X-Sig=s");
}

// The body is never waited for: a server that sends the head and then holds
// the rest back does not hold up the probe.
TEST_F(StorageRequestTest, GetHeaderDoesNotReadTheBody) {
  test::TestServer server;
  // Shared with the handler, which captures its own copy and so can still use the group after this
  // test's local pointer is gone.
  auto release = std::make_shared<core::WaitGroup>();
  release->Add(1);
  server.On("GET", "/slow", [release](const test::ServerRequest&, test::ReplyWriter& w) {
    // The head promises 1'000'000 bytes but only the 7 of "partial" follow, so a probe that read
    // to the end would be stuck until the handler closes the connection.
    w.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nX-Head: yes\r\n\r\npartial");
    release->WaitFor(test::kSafety);
    w.Close();
  });
  core::Result<Headers> got;
  const bool finished = test::Finishes([&] { got = GetHeader(nullptr, server.URL("/slow"), direct()); });
  // Comes before the ASSERT, which would leave the test on failure and skip it; the handler would
  // then sit out its full wait.
  release->Done();
  ASSERT_TRUE(finished);
  ASSERT_EQ(got.err, nullptr) << core::ErrText(got.err);
  EXPECT_EQ(got.value.Get("X-Head"), "yes");
  EXPECT_EQ(GetContentLength(got.value, 0), 1'000'000);
}

TEST_F(StorageRequestTest, GetHeaderFailsOnABadAddressOrNoServer) {
  EXPECT_NE(GetHeader(nullptr, "http://[::1/k", direct()).err, nullptr);

  // Declared outside the block so that the address outlives the server it came from.
  std::string url;
  {
    test::TestServer gone;
    url = gone.URL("/k");
  }  // nothing listens there any more
  auto [h, err] = GetHeader(nullptr, url, direct());
  EXPECT_NE(err, nullptr);
  EXPECT_TRUE(h.Fields().empty());

  // A cancelled scope ends the probe too.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before the probe starts, so the probe has to fail although the server is up and has
  // an answer ready.
  cancel();
  test::TestServer server;
  server.On("GET", "/k", test::Reply{200, {}, "x"});
  EXPECT_NE(GetHeader(ctx, server.URL("/k"), direct()).err, nullptr);
}

}  // namespace
}  // namespace quenta::net
