// Outbound JSON escapes and RFC 3339 times.
#include "core/json_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quenta::core {
namespace {

TEST(DumpJSONTest, EscapesMarkupAndLineSeparatorsInStrings) {
  nlohmann::ordered_json j;
  j["type"] = "a<b>&c";
  j["data"] = "x\xE2\x80\xA8y\xE2\x80\xA9z";
  j["n"] = 1;
  EXPECT_EQ(DumpJSON(j), R"({"type":"a\u003cb\u003e\u0026c","data":"x\u2028y\u2029z","n":1})");
}

TEST(DumpJSONTest, KeepsMemberOrderAndReplacesInvalidUTF8) {
  nlohmann::ordered_json j;
  // A lone FF byte is not UTF-8 and comes out as U+FFFD. Writing z before a shows that insertion
  // order wins over sorting.
  j["z"] = "\xFF";
  j["a"] = nullptr;
  EXPECT_EQ(DumpJSON(j), "{\"z\":\"\xEF\xBF\xBD\",\"a\":null}");
}

// Saves TZ before each test and restores it afterwards, since UseZone changes the environment of
// the whole process.
class RFC3339Test : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    saved_ = old ? old : "";
    // Tells an unset TZ from an empty one, as saved_ is empty in both cases.
    hadTZ_ = old != nullptr;
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read TZ again; changing the variable alone is not enough for every time
    // function.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool hadTZ_ = false;
};

TEST_F(RFC3339Test, FormatsLocalTimeWithTrimmedNanoseconds) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1769860800));  // 2026-01-31 12:00:00 UTC
  UseZone("UTC0");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-31T12:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(500'000'000)), "2026-01-31T12:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(123'456'789)), "2026-01-31T12:00:00.123456789Z");
  // POSIX zone strings count hours west of UTC, so CET-1 lies ahead and prints +01:00, while
  // XYZ+5:30 lies behind and turns 12:00 into 06:30.
  UseZone("CET-1");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(1000)), "2026-01-31T13:00:00.000001+01:00");
  UseZone("XYZ+5:30");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-31T06:30:00-05:30");
}

TEST_F(RFC3339Test, ParsesWhatItFormats) {
  using namespace std::chrono;
  // The fraction is written as .12 and must be read back as 120 ms, not as 12 of some unit.
  auto t = system_clock::time_point(seconds(1769860800) + nanoseconds(120'000'000));
  for (const char* tz : {"UTC0", "CET-1", "XYZ+5:30"}) {
    UseZone(tz);
    auto [back, err] = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_EQ(err, nullptr) << tz;
    EXPECT_EQ(back, t) << tz;
  }
  // In turn: empty, no time, no zone, month 13, a dot without digits, and text after the zone.
  for (const char* bad : {"", "2026-01-31", "2026-01-31T12:00:00", "2026-13-01T00:00:00Z",
                          "2026-01-31T12:00:00.Z", "2026-01-31T12:00:00Zjunk"}) {
    EXPECT_NE(ParseRFC3339(bad).err, nullptr) << bad;
  }
}

// Every token as written, only the white space between tokens laid out.
TEST(JsonUtilTest, IndentKeepsTokensAndLaysOutTheRest) {
  // Empty containers stay closed up even if blanks stood inside, and the bracket within "\"]" must
  // not change the depth.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"},
      {" \n[1] \n", "[\n  1\n] \n"},  // white space before dropped, after kept
      {"\"a  b\"", "\"a  b\""},
      {"[ ]", "[]"},
      {"{ \"a\" : { } , \"b\" : [ [ ] ] }", "{\n  \"a\": {},\n  \"b\": [\n    []\n  ]\n}"},
      {"[1,-2.50E+3,\"\\\\\",\"\\\"]\"]", "[\n  1,\n  -2.50E+3,\n  \"\\\\\",\n  \"\\\"]\"\n]"},
      {"{\"\\u00e9\\n\":\"x\\ty\"}", "{\n  \"\\u00e9\\n\": \"x\\ty\"\n}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IndentJSON(in, "  "), out) << in;
}

}  // namespace
}  // namespace quenta::core
