// Presigned addresses: what an address carries, which changes break its
// signature, and when it counts as expired.
#include "storage/presign.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "server/http.h"

namespace sim::storage {
namespace {

using namespace std::chrono_literals;

// No connection is made to this address. requestFor cuts off exactly this many characters, so the
// addresses given to it must start with kBase.
constexpr const char* kBase = "https://127.0.0.1:4443";

// The request a client makes of an address.
server::Request requestFor(const std::string& method, const std::string& url) {
  server::Request r;
  r.method = method;
  const std::string rest = url.substr(std::string(kBase).size());
  const auto question = rest.find('?');
  // The split at the question mark comes before decoding, so an escaped one in the path cannot end
  // it early. "/storage/objects/a%20b%26c?..." gives the path "/storage/objects/a b&c". Without a
  // question mark, substr with npos takes the whole rest.
  r.path = server::PercentDecode(rest.substr(0, question));
  r.rawQuery = question == std::string::npos ? "" : rest.substr(question + 1);
  r.query = server::ParseQuery(r.rawQuery);
  // target keeps the escaped form, while path holds the decoded one.
  r.target = rest;
  return r;
}

// Changes the parsed query and leaves rawQuery and target as they were, so the cases built on it
// depend on Verify reading query. A key that is absent is not added.
void setQuery(server::Request& r, const std::string& key, const std::string& value) {
  for (auto& [k, v] : r.query) {
    if (k == key) v = value;
  }
}

void dropQuery(server::Request& r, const std::string& key) {
  // Removes each entry with this key, so no duplicate is left behind.
  std::erase_if(r.query, [&](const auto& kv) { return kv.first == key; });
}

TEST(PresignerTest, AddressCarriesTheSignedQuery) {
  Presigner signer;
  const std::string url = signer.Sign(kBase, "GET", "/storage/objects/b-7-1000", 3600s);
  // regex_match covers the whole address, which fixes the order of the parameters and rules out
  // extra ones. The lifetime of 3600s appears as plain seconds, and 64 hex digits are the 32 bytes
  // of a SHA-256 result. The date is checked for its form alone.
  EXPECT_TRUE(std::regex_match(
      url, std::regex("https://127\\.0\\.0\\.1:4443/storage/objects/b-7-1000\\?"
                      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=[^&]+&X-Amz-Date=\\d{8}T\\d{6}Z"
                      "&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=[0-9a-f]{64}")))
      << url;
  EXPECT_EQ(signer.Verify(requestFor("GET", url)), Presigner::Check::Valid);
}

TEST(PresignerTest, SegmentsAreEscapedAndCheckedDecoded) {
  Presigner signer;
  const std::string url = signer.Sign(kBase, "GET", "/storage/objects/a b&c", 3600s);
  // The space becomes %20 and the ampersand %26, while the slashes between segments stay.
  // requestFor decodes the path again, so Verify has to accept the decoded form.
  EXPECT_NE(url.find("/storage/objects/a%20b%26c?"), std::string::npos) << url;
  EXPECT_EQ(signer.Verify(requestFor("GET", url)), Presigner::Check::Valid);
}

// change edits the request in place, and expected is the answer of Verify afterwards.
struct Tamper {
  const char* name;
  std::function<void(server::Request&)> change;
  Presigner::Check expected;
};

TEST(PresignerTest, ChangedRequestsFailTheirCheck) {
  using Check = Presigner::Check;
  // The untouched case is the control: it shows that the other results come from the change. HEAD
  // is the one changed request that stays valid. A missing or unreadable field must give
  // BadSignature, not Expired and not an exception, and so must the well-formed date of 30
  // February.
  const Tamper cases[] = {
      {"untouched", [](server::Request&) {}, Check::Valid},
      {"HEAD of a GET address", [](server::Request& r) { r.method = "HEAD"; }, Check::Valid},
      {"other method", [](server::Request& r) { r.method = "PUT"; }, Check::BadSignature},
      {"other path", [](server::Request& r) { r.path = "/storage/objects/b-7-1001"; }, Check::BadSignature},
      {"flipped signature digit",
       [](server::Request& r) {
         // Position 10 lies well inside the 64 digits. An 'a' becomes 'b' and anything else
         // becomes 'a', so the digit is sure to change.
         for (auto& [k, v] : r.query) {
           if (k == "X-Amz-Signature") v[10] = v[10] == 'a' ? 'b' : 'a';
         }
       },
       Check::BadSignature},
      {"longer lifetime", [](server::Request& r) { setQuery(r, "X-Amz-Expires", "999999"); }, Check::BadSignature},
      {"other date", [](server::Request& r) { setQuery(r, "X-Amz-Date", "20300101T000000Z"); }, Check::BadSignature},
      {"impossible date", [](server::Request& r) { setQuery(r, "X-Amz-Date", "20240230T000000Z"); },
       Check::BadSignature},
      {"garbled date", [](server::Request& r) { setQuery(r, "X-Amz-Date", "2024-01-01"); }, Check::BadSignature},
      {"negative lifetime", [](server::Request& r) { setQuery(r, "X-Amz-Expires", "-1"); }, Check::BadSignature},
      {"other algorithm", [](server::Request& r) { setQuery(r, "X-Amz-Algorithm", "HMAC-MD5"); },
       Check::BadSignature},
      {"no signature", [](server::Request& r) { dropQuery(r, "X-Amz-Signature"); }, Check::BadSignature},
      {"no date", [](server::Request& r) { dropQuery(r, "X-Amz-Date"); }, Check::BadSignature},
      {"no lifetime", [](server::Request& r) { dropQuery(r, "X-Amz-Expires"); }, Check::BadSignature},
      {"no algorithm", [](server::Request& r) { dropQuery(r, "X-Amz-Algorithm"); }, Check::BadSignature},
      {"no query at all", [](server::Request& r) { r.query.clear(); }, Check::BadSignature},
  };
  Presigner signer;
  // A lifetime of an hour keeps expiry from deciding any of these cases.
  const std::string url = signer.Sign(kBase, "GET", "/storage/objects/b-7-1000", 3600s);
  for (const Tamper& t : cases) {
    // The request is rebuilt for each case so that changes do not add up.
    server::Request r = requestFor("GET", url);
    t.change(r);
    EXPECT_EQ(signer.Verify(r), t.expected) << t.name;
  }
}

TEST(PresignerTest, AnotherSignersAddressIsRefused) {
  // Both signers are built the same way, yet one must refuse the other's address, so what they
  // sign with has to differ between instances.
  Presigner signer, other;
  const std::string url = other.Sign(kBase, "GET", "/storage/objects/k", 3600s);
  EXPECT_EQ(signer.Verify(requestFor("GET", url)), Presigner::Check::BadSignature);
}

TEST(PresignerTest, AddressWithoutLifetimeIsExpiredAtOnce) {
  Presigner signer;
  const std::string url = signer.Sign(kBase, "PUT", "/storage/uploads/a/0", 0s);
  // Checked right after signing, often within the same second. An address thus counts as expired
  // once its age reaches its lifetime, not just when it exceeds it: age 0 with lifetime 0 is
  // expired. The signature itself is good, so the answer is not BadSignature.
  EXPECT_EQ(signer.Verify(requestFor("PUT", url)), Presigner::Check::Expired);
}

// Within one second: addresses made before each ExpireAll are expired,
// addresses made after it are not.
TEST(PresignerTest, ExpireAllExpiresEveryEarlierAddressOnly) {
  Presigner signer;
  // With an hour of lifetime, time alone cannot expire these addresses during the test.
  const std::string first = signer.Sign(kBase, "GET", "/storage/objects/k", 3600s);
  signer.ExpireAll();
  // X-Amz-Date has a resolution of one second, so first and second can carry the same date.
  // Comparing whole-second dates would not tell them apart, yet one must be expired and the other
  // valid.
  const std::string second = signer.Sign(kBase, "GET", "/storage/objects/k", 3600s);
  EXPECT_EQ(signer.Verify(requestFor("GET", first)), Presigner::Check::Expired);
  EXPECT_EQ(signer.Verify(requestFor("GET", second)), Presigner::Check::Valid);

  // The second round shows that the cut-off moves each time: second was valid a moment ago and is
  // expired now, while third, signed afterwards, is valid.
  signer.ExpireAll();
  const std::string third = signer.Sign(kBase, "GET", "/storage/objects/k", 3600s);
  EXPECT_EQ(signer.Verify(requestFor("GET", second)), Presigner::Check::Expired);
  EXPECT_EQ(signer.Verify(requestFor("GET", third)), Presigner::Check::Valid);
}

}  // namespace
}  // namespace sim::storage
