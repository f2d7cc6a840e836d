// The JSON scanner: syntax errors, member walks, compaction and the exact
// string decoding and encoding rules of signed lines.
#include "core/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenta::core::json {
namespace {

// Exercises the scanner from whole texts down to single tokens. Validate and ForEachMember judge
// syntax, and the walk hands out names and values as raw slices of the text. DecodeString and
// NameIs take such raw tokens with their quotes, and EncodeString produces them, so the round trip
// test joins both directions.
struct ValidateCase {
  std::string text;
  std::string error;  // empty: valid
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ReportsTheFirstFault) {
  Err err = Validate(GetParam().text);
  // ErrText gives an empty string for a null error, so valid and faulty rows share one comparison.
  EXPECT_EQ(ErrText(err), GetParam().error) << GetParam().text;
}

// Text that stops too early reports the end of input, while a wrong character is named together
// with what the scanner was reading: "tru" against "trux". In "01" the 0 is already a complete
// number, so the 1 is blamed as text after the top-level value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    testing::Values(
        ValidateCase{R"({"a":[1,-2.5e+3,true,false,null,"x\u00e9\n"],"b":{}})", ""},
        ValidateCase{" \t\r\n[] \n", ""},
        ValidateCase{"0", ""},
        ValidateCase{"", "unexpected end of JSON input"},
        ValidateCase{"   ", "unexpected end of JSON input"},
        ValidateCase{"{\"a\":1", "unexpected end of JSON input"},
        ValidateCase{"{\"a\" 1}", "invalid character '1' after object key"},
        ValidateCase{"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        ValidateCase{"[1 2]", "invalid character '2' after array element"},
        ValidateCase{"{1:2}", "invalid character '1' looking for beginning of object key string"},
        ValidateCase{"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        ValidateCase{"[1,]", "invalid character ']' looking for beginning of value"},
        ValidateCase{"{} x", "invalid character 'x' after top-level value"},
        ValidateCase{"01", "invalid character '1' after top-level value"},
        ValidateCase{"-", "unexpected end of JSON input"},
        ValidateCase{"-a", "invalid character 'a' in numeric literal"},
        ValidateCase{"1.", "unexpected end of JSON input"},
        ValidateCase{"1.e3", "invalid character 'e' after decimal point in numeric literal"},
        ValidateCase{"1e", "unexpected end of JSON input"},
        ValidateCase{"tru", "unexpected end of JSON input"},
        ValidateCase{"trux", "invalid character 'x' in literal true (expecting 'e')"},
        ValidateCase{"\"a\x01\"", "invalid character '\\x01' in string literal"},
        ValidateCase{"\"\\q\"", "invalid character 'q' in string escape code"},
        ValidateCase{"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        ValidateCase{"\"abc", "unexpected end of JSON input"},
        ValidateCase{"'a'", "invalid character '\\'' looking for beginning of value"}));

// The brackets are never closed either, so the depth error has to come before the end of input is
// noticed.
TEST(ScanValueTest, DeepNestingIsRefusedWithoutRecursion) {
  std::string deep(kMaxDepth + 1, '[');
  EXPECT_EQ(ErrText(Validate(deep)), "exceeded max depth");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_EQ(Validate(ok), nullptr);
}

// Names arrive with their quotes, and values keep their inner white space, as in [1, 2], but lose
// the space around them.
TEST(ForEachMemberTest, WalksMembersInOrderWithRawValues) {
  std::vector<std::pair<std::string, std::string>> seen;
  Err err = ForEachMember(R"( { "a" : [1, 2] , "b":"x" ,"c" :{"d":null} } )",
                          [&](std::string_view name, std::string_view value) -> Err {
                            seen.emplace_back(name, value);
                            // Null lets the walk go on to the next member.
                            return nullptr;
                          });
  ASSERT_EQ(err, nullptr);
  std::vector<std::pair<std::string, std::string>> want{
      {"\"a\"", "[1, 2]"}, {"\"b\"", "\"x\""}, {"\"c\"", "{\"d\":null}"}};
  EXPECT_EQ(seen, want);
}

// The callback already fails at "a", yet a fault in the value of "b" or after the closing brace is
// what gets reported. A caller that sees its own error therefore knows that the text was well
// formed.
TEST(ForEachMemberTest, SyntaxErrorsWinOverTheCallbacksError) {
  Err mine = NewErr("mine");
  auto failing = [&](std::string_view, std::string_view) { return mine; };
  EXPECT_EQ(ForEachMember(R"({"a":1,"b":2})", failing), mine);
  EXPECT_EQ(ErrText(ForEachMember(R"({"a":1,"b":})", failing)),
            "invalid character '}' looking for beginning of value");
  EXPECT_EQ(ErrText(ForEachMember(R"({"a":1} 5)", failing)), "invalid character '5' after top-level value");
  EXPECT_EQ(ErrText(ForEachMember("[1]", failing)), "json: cannot unmarshal array into an object");
  EXPECT_EQ(ErrText(ForEachMember("\"s\"", failing)), "json: cannot unmarshal string into an object");
}

// Finding the end of a string depends on counting escapes properly. In "c\" d" the quote is
// escaped and the string goes on, but in "\\" the backslash is the escaped one, so the string ends
// and the blank after the comma is dropped.
TEST(CompactTest, RemovesWhiteSpaceOutsideStringsOnly) {
  EXPECT_EQ(Compact(" { \"a b\" : [ 1 ,\n\t2 ] , \"c\\\" d\" : \" x \" } "),
            "{\"a b\":[1,2],\"c\\\" d\":\" x \"}");
  EXPECT_EQ(Compact(R"(["\\", " "])"), R"(["\\"," "])");
}

struct DecodeCase {
  // The raw token with its quotes.
  std::string token;
  std::string want;
};

class DecodeStringTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStringTest, Decodes) { EXPECT_EQ(DecodeString(GetParam().token), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeStringTest,
    testing::Values(DecodeCase{R"("plain")", "plain"},
                    DecodeCase{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                    DecodeCase{R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
                    DecodeCase{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
                    DecodeCase{R"("\ud83dx")", "\xEF\xBF\xBDx"},           // lone high surrogate
                    DecodeCase{R"("\ude00")", "\xEF\xBF\xBD"},             // lone low surrogate
                    DecodeCase{R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},   // high then non-low
                    DecodeCase{"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},      // invalid byte
                    DecodeCase{"\"\xC3\"", "\xEF\xBF\xBD"},                // truncated sequence
                    DecodeCase{"\"\xE0\x80\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
                    DecodeCase{"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
                    DecodeCase{"\"<&>\"", "<&>"}));

TEST(EncodeStringTest, FollowsTheSignedBodyRules) {
  EXPECT_EQ(EncodeString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(EncodeString("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  // The explicit length keeps the trailing NUL in the input.
  EXPECT_EQ(EncodeString(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
  EXPECT_EQ(EncodeString("<a>&"), R"("<a>&")");
  EXPECT_EQ(EncodeString("\xE2\x80\xA8|\xE2\x80\xA9"), R"("\u2028|\u2029")");
  EXPECT_EQ(EncodeString("\xC3\xA9\x7f/"), "\"\xC3\xA9\x7f/\"");
}

TEST(EncodeStringTest, RoundTripsThroughDecode) {
  for (std::string s : {"", "x", "é€😀", "tab\there", "\xE2\x80\xA8", "\"\\"}) {
    EXPECT_EQ(DecodeString(EncodeString(s)), s);
    EXPECT_EQ(Validate(EncodeString(s)), nullptr);
  }
}

TEST(ParseUint64Test, AcceptsOnlyPlainUnsignedIntegersThatFit) {
  EXPECT_EQ(ParseUint64("0").value, 0u);
  EXPECT_EQ(ParseUint64("18446744073709551615").value, UINT64_MAX);
  for (std::string bad : {"18446744073709551616", "-1", "1.5", "1e3", ""}) {
    EXPECT_NE(ParseUint64(bad).err, nullptr) << bad;
  }
}

TEST(NameIsTest, MatchesDecodedNamesWithoutRegardToCase) {
  EXPECT_TRUE(NameIs(R"("TyPe")", "type"));
  EXPECT_TRUE(NameIs(R"("\u0074ype")", "type"));
  EXPECT_FALSE(NameIs(R"("types")", "type"));
  EXPECT_FALSE(NameIs(R"("typ")", "type"));
}

}  // namespace
}  // namespace quenta::core::json
