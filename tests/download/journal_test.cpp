// The journal's text: every path byte survives the round trip, and text
// that is damaged or does not fit its own sizes is refused rather than
// trusted. The hidden data file's name, also for names near the limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/journal.h"

namespace quenta::download {
namespace {

JournalRecord sample() {
  JournalRecord r;
  // The path mixes a percent sign, a line break, two bytes that are not valid UTF-8 and an
  // accented letter, each of which a careless text format would lose or alter.
  r.path = std::string("/media/100% done/clip\n\xff\xfe é.mov");
  r.assetID = "asset-1";
  // This is 47185931 bytes. With parts of 20 MiB it needs three: two full ones and a last one of
  // 5242891. The damaged cases below search for the number as text, so it cannot change here
  // alone.
  r.size = 45 * 1024 * 1024 + 11;
  r.partSize = 20 * 1024 * 1024;
  r.checksum = "0123456789abcdef";
  r.data = {2049, 123456789012};
  r.complete = {true, false, false};
  r.boot = "5c1b0e4e-0f2a-4b7e-9d51-2a8c4e6f1d03";
  r.written = {true, false, true};
  return r;
}

TEST(JournalTextTest, ARecordReadsBackAsItWasWritten) {
  const JournalRecord r = sample();
  auto [back, err] = ParseJournal(FormatJournal(r));
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(back.path, r.path);
  EXPECT_EQ(back.assetID, r.assetID);
  EXPECT_EQ(back.size, r.size);
  EXPECT_EQ(back.partSize, r.partSize);
  EXPECT_EQ(back.checksum, r.checksum);
  EXPECT_EQ(back.data, r.data);
  EXPECT_EQ(back.complete, r.complete);
  EXPECT_EQ(back.boot, r.boot);
  EXPECT_EQ(back.written, r.written);
  EXPECT_TRUE(back.SameDownload(r));
}

// Written parts count only in the boot they were written in; parts on disk
// count in any.
TEST(JournalTextTest, WrittenPartsArePresentOnlyInTheirBoot) {
  const JournalRecord r = sample();
  EXPECT_EQ(r.PresentIn(r.boot), (std::vector<bool>{true, false, true}));
  // Parts 0 and 2 are present. The last part counts with its real length: 20971520 + 5242891 =
  // 26214411 bytes.
  EXPECT_EQ(r.BytesOf(r.PresentIn(r.boot)), r.partSize + (r.size - 2 * r.partSize));
  EXPECT_EQ(r.PresentIn("another boot"), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(r.PresentIn(""), (std::vector<bool>{true, false, false})) << "an unknown boot trusts the disk only";
  EXPECT_FALSE(CurrentBoot().empty());
}

TEST(JournalTextTest, DamagedOrInconsistentTextIsRefused) {
  const std::string good = FormatJournal(sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    // If the text to replace is not found, replace throws, so a case can never pass on an
    // undamaged record after a change of format.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case spoils one thing in a record that is otherwise good, so a refusal can be traced to
  // it. For example, the sizes call for three part flags and "10" gives two.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"not an object", "[1,2,3]"},
      {"another version", replaced("\"version\":1", "\"version\":2")},
      {"a member missing", replaced("\"assetId\":\"asset-1\",", "")},
      {"a member of the wrong type", replaced("\"size\":47185931", "\"size\":\"47185931\"")},
      {"fewer parts than the sizes need", replaced("\"complete\":\"100\"", "\"complete\":\"10\"")},
      {"a part flag that is not 0 or 1", replaced("\"written\":\"101\"", "\"written\":\"1x1\"")},
      {"no boot", replaced("\"boot\":", "\"boots\":")},
      {"a broken path escape", replaced("100%25", "100%2")},
      {"no size", replaced("\"size\":47185931", "\"size\":0")},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_NE(ParseJournal(text).err, nullptr) << what << ": " << text;
  }
}

TEST(JournalTextTest, TheDataFileIsHiddenBesideItsFileAndItsNameFitsTheLimit) {
  EXPECT_EQ(DataFileName("clip.mov"), ".clip.mov.quenta-part");
  EXPECT_EQ(DataFilePath("/media/day 1/clip.mov"), "/media/day 1/.clip.mov.quenta-part");
  // With the dot in front and the 12 characters of the suffix, a name of 255 would grow to 268, so
  // it has to be shortened.
  const std::string longest(255, 'a');
  const std::string hidden = DataFileName(longest);
  EXPECT_LE(hidden.size(), 255u);
  EXPECT_EQ(hidden.front(), '.');
  // Both names are too long and share their first 254 letters. Cutting them off alone would give
  // one hidden name for two downloads, which would then share a data file.
  EXPECT_NE(hidden, DataFileName(std::string(254, 'a')));
}

}  // namespace
}  // namespace quenta::download
