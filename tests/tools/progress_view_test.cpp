// The driver's progress view: human units, the terminal frame (layout, width,
// files in flight, escaping), plain lines per change, bad events, totals.
#include "tools/quenta/progress_view.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quenta::driver {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// A job record as the worker writes it; overrides merge into it (objects
// member by member).
json jobRecord(const std::string& id, const std::string& name, int64_t bytes, int64_t total,
               const json& overrides = json::object()) {
  // The defaults describe a running download with every counter and rate at zero, so a test names
  // just the members it cares about. The timestamp is the same in all records, which means a late
  // report in these tests can be told from its bytes, flags or state but not from its time.
  json j = {{"jobId", id},
            {"jobName", name},
            {"bytes", bytes},
            {"totalBytes", total},
            {"isCanceled", false},
            {"isPaused", false},
            {"isComplete", false},
            {"stats",
             {{"pending", 0}, {"downloading", 0}, {"uploading", 0}, {"complete", 0}, {"folderCreated", 0},
              {"verified", 0}, {"error", 0}, {"canceled", 0}, {"skipped", 0}, {"total", 0}, {"totalFolder", 0}}},
            {"timestamp", "2024-05-01T10:00:00.5+02:00"},
            {"transferType", "download"},
            {"transferRate", {{"bytesPerSecond", 0}, {"remainingTime", 0}}},
            {"partsInTransfer", 0}};
  // The second argument makes the merge recursive: an override of {"stats": {"verified": 2}}
  // changes that counter and keeps the other ten. Without it the whole stats object would be
  // replaced. An override that is not an object, such as null or an array, still replaces the
  // value, which the tests of bad and missing members rely on.
  j.update(overrides, true);
  return j;
}

// A file record as the worker writes it.
json fileRecord(const std::string& jobId, const std::string& path, const std::string& state, int64_t bytes,
                int64_t size) {
  // The asset id is derived from the path, so two records of one path agree on both. A test that
  // needs them to differ must set assetId itself.
  return {{"jobId", jobId}, {"assetId", "asset-" + path}, {"bytes", bytes}, {"timestamp", "2024-05-01T10:00:00Z"},
          {"transferType", "download"}, {"isFolder", false}, {"path", path}, {"size", size}, {"state", state},
          {"transferRate", nullptr}};
}

// Splits at newlines and drops them. A blank line between blocks stays as an empty string, while
// the newline ending the frame adds no element, so an empty frame gives an empty vector. Because a
// missing last newline would go unnoticed here, some tests compare the whole frame text instead.
Lines split(const std::string& frame) {
  Lines out;
  std::istringstream in(frame);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts the bytes that do not have the form 10xxxxxx, that is, the first byte of each UTF-8
// character: the nine bytes of "日本語" count as 3. This is a number of code points, not of terminal
// columns, where such characters usually take two.
int codePoints(const std::string& s) {
  int n = 0;
  for (char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The lines one event calls for.
Lines feed(ProgressView& view, std::string_view type, const json& data) {
  // Starts from an empty vector on each call, since Add appends to the one it is given. The result
  // therefore holds the lines of this one event, and an event that calls for no line gives an
  // empty result.
  Lines lines;
  EXPECT_TRUE(view.Add(type, data, &lines)) << data.dump();
  return lines;
}

// Units step by 1000 and the decimal is cut, not rounded: 1099 stays 1.0 KB, and 999'999 reads
// 999.9 KB where rounding would give 1000.0 KB. A negative count reads as zero, and the largest
// int64_t still finds a unit.
TEST(HumanUnitsTest, BytesAndDurations) {
  const struct {
    int64_t bytes;
    const char* text;
  } bytes[] = {{0, "0 B"},
               {-1, "0 B"},
               {999, "999 B"},
               {1000, "1.0 KB"},
               {1099, "1.0 KB"},
               {1100, "1.1 KB"},
               {999'999, "999.9 KB"},
               {1'000'000, "1.0 MB"},
               {12'345'678, "12.3 MB"},
               {999'999'999, "999.9 MB"},
               {1'234'567'890, "1.2 GB"},
               {5'000'000'000'000, "5.0 TB"},
               {INT64_MAX, "9.2 EB"}};
  for (const auto& c : bytes) EXPECT_EQ(HumanBytes(c.bytes), c.text) << c.bytes;

  // At most two units are shown and the rest is dropped: 3779 s is 1 h 2 min 59 s and reads 1h02m.
  // The smaller unit is padded to two digits. Hours are the largest unit, so 360'000 s reads
  // 100h00m and not a number of days.
  const struct {
    int64_t seconds;
    const char* text;
  } durations[] = {{0, "0s"},         {-5, "0s"},          {45, "45s"},         {59, "59s"},
                   {60, "1m00s"},     {185, "3m05s"},      {3599, "59m59s"},    {3600, "1h00m"},
                   {3779, "1h02m"},   {86'399, "23h59m"},  {360'000, "100h00m"}};
  for (const auto& c : durations) EXPECT_EQ(HumanDuration(c.seconds), c.text) << c.seconds;
}

// Two jobs (a moving download, a paused upload without a name) and four
// files, two of them in flight.
class ProgressViewTwoJobsTest : public ::testing::Test {
 protected:
  // Runs before each test of this fixture on a newly built view, so tests cannot see each other's
  // events. No line vector is passed, as these tests look at the frame alone. The order of the
  // calls matters: jobs and files are expected in the order they were first reported.
  void SetUp() override {
    view.Add("job-progress",
             jobRecord("j-1", "holiday-photos", 400'000'000, 1'000'000'000,
                       {{"stats", {{"verified", 2}, {"complete", 1}, {"error", 1}, {"total", 10}}},
                        {"transferRate", {{"bytesPerSecond", 5'000'000}, {"remainingTime", 120}}}}));
    view.Add("job-progress", jobRecord("j-2", "", 50'000, 2'000'000,
                                       {{"transferType", "upload"}, {"isPaused", true}, {"stats", {{"total", 3}}}}));
    view.Add("track-file-progress", fileRecord("j-1", "/home/u/Pictures/IMG_0001.jpg", "downloading", 370'000, 1'000'000));
    // Final from its first report, so it must not be listed among the files in flight.
    view.Add("track-file-progress", fileRecord("j-1", "/home/u/Pictures/IMG_0002.jpg", "complete", 1000, 1000));
    view.Add("track-file-progress", fileRecord("j-2", "/src/report.pdf", "uploading", 1'500, 2'000));
    // Every byte moved, not final yet: no longer in flight.
    view.Add("track-file-progress", fileRecord("j-1", "/home/u/Pictures/IMG_0003.jpg", "downloading", 1000, 1000));
  }
  ProgressView view;
};

TEST_F(ProgressViewTwoJobsTest, JobBlocksThenFilesInFlight) {
  // For j-1, 400 MB of 1 GB is 40%, or 8 of the 20 bar cells, and done 3/10 is 2 verified plus 1
  // complete; the failed file is not counted as done. For j-2, 50'000 of 2'000'000 is 2.5%, cut to
  // 2% and too little for one cell. Its id stands in for the empty name, and a paused job shows
  // neither rate nor time left.
  EXPECT_EQ(split(view.Frame(80)), (Lines{
                                       "holiday-photos  download",
                                       "[########------------]  40%  400.0 MB / 1.0 GB  5.0 MB/s  2m00s left",
                                       "done 3/10  verified 2  failed 1  skipped 0",
                                       "",
                                       "j-2  upload  paused",
                                       "[--------------------]   2%  50.0 KB / 2.0 MB",
                                       "done 0/3  verified 0  failed 0  skipped 0",
                                       "",
                                       "   37%  IMG_0001.jpg",
                                       "   75%  report.pdf",
                                   }));
}

// A pending file that already has bytes tells how much was there before the transfer began. The
// job's own 600 MB also includes what has moved since, so the resumed figure must come from the
// file report: 500 MB, not 600. That report arrives before the job is known and must be kept until
// then.
TEST(ProgressViewFrameTest, AResumedDownloadShowsTheShareItResumedFrom) {
  ProgressView view;
  view.Add("track-file-progress", fileRecord("j", "/p/big.mov", "pending", 500'000'000, 1'000'000'000));
  view.Add("job-progress", jobRecord("j", "rushes", 600'000'000, 1'000'000'000));
  EXPECT_EQ(split(view.Frame(80))[2], "done 0/0  verified 0  failed 0  skipped 0  resumed 500.0 MB (50%)");
}

// The fixture's IMG_0001.jpg and report.pdf never get a final report of their own. They leave the
// frame because their jobs have ended, and the blank line that would introduce the file list goes
// with them.
TEST_F(ProgressViewTwoJobsTest, FinishedJobsShowTheirEndAndLeaveTheFilesInFlight) {
  // A new record replaces the job's earlier counts instead of adding to them: done is 9, although
  // the fixture's record had 1 complete file. Being complete does not force the share to 100%
  // either: 900 MB of 1 GB stays at 90%, 18 cells.
  view.Add("job-progress", jobRecord("j-1", "holiday-photos", 900'000'000, 1'000'000'000,
                                     {{"isComplete", true}, {"stats", {{"verified", 9}, {"error", 1}, {"total", 10}}}}));
  // A canceled job carries isComplete as well, so isCanceled has to be looked at first or the job
  // would read as complete. The canceled count is added to the done line here; jobs with none
  // canceled do not show it.
  view.Add("job-progress", jobRecord("j-2", "", 50'000, 2'000'000,
                                     {{"transferType", "upload"}, {"isCanceled", true}, {"isComplete", true},
                                      {"stats", {{"canceled", 3}, {"total", 3}}}}));
  EXPECT_EQ(split(view.Frame(80)), (Lines{
                                       "holiday-photos  download  complete",
                                       "[##################--]  90%  900.0 MB / 1.0 GB",
                                       "done 9/10  verified 9  failed 1  skipped 0",
                                       "",
                                       "j-2  upload  canceled",
                                       "[--------------------]   2%  50.0 KB / 2.0 MB",
                                       "done 0/3  verified 0  failed 0  skipped 0  canceled 3",
                                   }));
}

// The width counts characters, not bytes. In the heading the name gives way and the direction
// stays: 13 letters, the ellipsis, two spaces and "download" make exactly 24. The other lines are
// cut at their end, with the ellipsis as the 24th character; a file line has 8 characters of share
// and spacing, then 15 of the name.
TEST(ProgressViewFrameTest, LongMultiByteNamesAreCutToTheWidth) {
  ProgressView view;
  view.Add("job-progress", jobRecord("j", "фотографии-отпуска-2024-лето", 400, 1000,
                                     {{"stats", {{"verified", 2}, {"complete", 1}, {"error", 1}, {"total", 10}}}}));
  view.Add("track-file-progress", fileRecord("j", "/d/日本語のとても長いファイル名です.txt", "downloading", 37, 100));
  EXPECT_EQ(split(view.Frame(24)), (Lines{
                                       "фотографии-от…  download",
                                       "[########------------] …",
                                       "done 3/10  verified 2  …",
                                       "",
                                       "   37%  日本語のとても長いファイル名で…",
                                   }));
  // Every width, however narrow: no line wider, none cut inside a character
  // (a JSON string dump refuses text that is not UTF-8).
  for (int width = 1; width <= 40; ++width) {
    for (const std::string& line : split(view.Frame(width))) {
      EXPECT_LE(codePoints(line), width) << line;
      EXPECT_NO_THROW(json(line).dump()) << "width " << width;
    }
  }
  // No width: nothing is cut.
  EXPECT_EQ(split(view.Frame(0))[0], "фотографии-отпуска-2024-лето  download");
}

// No job record is sent, so the frame has no job block and starts with the files. With a cap of 3
// the seven files give three lines and "4 more"; with a cap of 7 the closing line is absent, as
// nothing is left out. One view serves all cases, because drawing a frame does not change what it
// holds.
TEST(ProgressViewFrameTest, FilesInFlightAreCappedInTheOrderFirstSeen) {
  ProgressView view;
  for (int i = 1; i <= 7; ++i) {
    view.Add("track-file-progress", fileRecord("j", "/d/f" + std::to_string(i), "downloading", i * 10, 100));
  }
  const struct {
    int maxFiles;
    Lines lines;
  } cases[] = {
      {3, {"   10%  f1", "   20%  f2", "   30%  f3", "  … and 4 more"}},
      {0, {"  … and 7 more"}},
      {7, {"   10%  f1", "   20%  f2", "   30%  f3", "   40%  f4", "   50%  f5", "   60%  f6", "   70%  f7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(view.Frame(80, c.maxFiles)), c.lines) << c.maxFiles;
  // A later report of a file keeps its place.
  view.Add("track-file-progress", fileRecord("j", "/d/f1", "downloading", 15, 100));
  // The report of f1 updates its share from 10% to 15% in place. Had it been moved to the end as
  // the newest, f2 and f3 would be listed here instead.
  EXPECT_EQ(split(view.Frame(80, 2)), (Lines{"   15%  f1", "   20%  f2", "  … and 5 more"}));
}

// The whole text is compared, so the newline at the end is checked too, and a frame with nothing
// to show has to be empty, without even a newline. A final state must be remembered after the file
// leaves the list, or the late report of 60 bytes would bring it back.
TEST(ProgressViewFrameTest, AFinishedFileStaysOutOfFlight) {
  ProgressView view;
  view.Add("track-file-progress", fileRecord("j", "/p/a.jpg", "downloading", 40, 100));
  EXPECT_EQ(view.Frame(80), "   40%  a.jpg\n");
  view.Add("track-file-progress", fileRecord("j", "/p/a.jpg", "complete", 100, 100));
  EXPECT_EQ(view.Frame(80), "");
  // Reports leave the worker from several tasks: an older one may come last.
  view.Add("track-file-progress", fileRecord("j", "/p/a.jpg", "downloading", 60, 100));
  EXPECT_EQ(view.Frame(80), "");
}

// Both records have the same job and path but different asset ids. The path has to identify the
// file: keyed by asset id, it would be listed twice, once at 10% and once at 50%.
TEST(ProgressViewFrameTest, AnUploadKeepsItsPlaceWhenItsAssetIdArrives) {
  ProgressView view;
  json early = fileRecord("j", "/p/a.jpg", "uploading", 10, 100);
  early["assetId"] = "";
  json later = fileRecord("j", "/p/a.jpg", "uploading", 50, 100);
  later["assetId"] = "as-9";
  view.Add("track-file-progress", early);
  view.Add("track-file-progress", later);
  EXPECT_EQ(view.Frame(80), "   50%  a.jpg\n");
}

TEST(ProgressViewFrameTest, ControlCharactersAndBadUtf8InNamesAreShownEscaped) {
  // Control characters are shown as escapes, and bytes that do not form valid UTF-8 are shown one
  // by one as \xNN, while valid text passes unchanged. The C1 literal is in two pieces because a
  // hex escape takes all hex digits after it, so the 2 of "2J" would otherwise become part of
  // \x9b.
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"evil\x1b[2J", "evil\\x1b[2J"},
      {"two\nlines", "two\\nlines"},
      {"tab\there\r", "tab\\there\\r"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"c1\xc2\x9b" "2J", "c1\\u009b2J"},  // the one-character CSI
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},     // a character missing its end
      {"long\xc0\xaf", "long\\xc0\\xaf"},   // an overlong '/'
      {"half\xed\xa0\x80", "half\\xed\\xa0\\x80"},  // a UTF-16 surrogate
      {"grüße €", "grüße €"},
  };
  for (const auto& c : cases) {
    ProgressView view;
    view.Add("job-progress", jobRecord("j", "job " + c.raw, 0, 100));
    view.Add("track-file-progress", fileRecord("j", "/d/" + c.raw, "downloading", 50, 100));
    // Wide enough that no case is cut, so the comparisons see the complete escaped name.
    const std::string frame = view.Frame(200);
    const Lines lines = split(frame);
    // Three lines of the job block, a blank line and one file. A raw newline getting through from
    // a name would raise this number, and the check must stop the test before lines[4] is read.
    ASSERT_EQ(lines.size(), 5u) << frame;
    EXPECT_EQ(lines[0], "job " + c.shown + "  download");
    EXPECT_EQ(lines[4], "   50%  " + c.shown);
    // The cast matters where char is signed: the bytes of "ü" would be negative there and fail the
    // comparison with 0x20, although they are valid text. C1 controls are made of bytes above 0x7f
    // and pass this loop, so the exact comparisons above are what cover them.
    for (char ch : frame) {
      EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f)) << c.shown;
    }
    Lines plain;
    // The plain line takes another way out than the frame, so the escaping of both the job name
    // and the file name is checked there again.
    view.Add("track-file-progress", fileRecord("j", "/d/" + c.raw, "error", 50, 100), &plain);
    EXPECT_EQ(plain, Lines{"job " + c.shown + ": failed " + c.shown});
  }
}

TEST(ProgressViewPlainTest, JobLinesOnlyOnMeaningfulChanges) {
  ProgressView view;
  const json done = {{"isComplete", true}, {"stats", {{"verified", 9}, {"error", 1}, {"total", 10}}}};
  // The steps run in order on one view, and each expectation depends on the ones before it. Moving
  // from 12% to 19% prints nothing, while 47% prints a line. The late 35% must not lower the share
  // already reached. Pausing and resuming print when the flag changes, not each time it is
  // reported.
  const struct {
    json record;
    Lines lines;
  } steps[] = {
      {jobRecord("j", "photos", 0, 1'000'000), {"photos: download started, 1.0 MB"}},
      {jobRecord("j", "photos", 50'000, 1'000'000), {}},
      {jobRecord("j", "photos", 120'000, 1'000'000), {"photos: 12%  120.0 KB / 1.0 MB"}},
      {jobRecord("j", "photos", 190'000, 1'000'000), {}},
      // Past several steps at once: one line.
      {jobRecord("j", "photos", 470'000, 1'000'000), {"photos: 47%  470.0 KB / 1.0 MB"}},
      // An older report arriving late.
      {jobRecord("j", "photos", 350'000, 1'000'000), {}},
      {jobRecord("j", "photos", 480'000, 1'000'000, {{"isPaused", true}}), {"photos: paused at 48%"}},
      {jobRecord("j", "photos", 480'000, 1'000'000, {{"isPaused", true}}), {}},
      {jobRecord("j", "photos", 480'000, 1'000'000), {"photos: resumed at 48%"}},
      {jobRecord("j", "photos", 1'000'000, 1'000'000, done),
       {"photos: complete  done 9/10  verified 9  failed 1  skipped 0"}},
      {jobRecord("j", "photos", 1'000'000, 1'000'000, done), {}},
      // Reports from before the end, arriving after it, change nothing.
      {jobRecord("j", "photos", 990'000, 1'000'000), {}},
      {jobRecord("j", "photos", 990'000, 1'000'000, {{"isPaused", true}}), {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(feed(view, "job-progress", steps[i].record), steps[i].lines) << i;
  // The last record above said paused and not complete, so this shows that late reports leave the
  // frame alone as well as the printed lines.
  EXPECT_EQ(split(view.Frame(80))[0], "photos  download  complete");
}

TEST(ProgressViewPlainTest, JobEndsAndStarts) {
  // Merged over a record without other overrides, so the transfer type goes back to download here;
  // the end line does not name a direction. One verified file out of five gives done 1/5, with the
  // four canceled files listed apart.
  const json canceled = {{"isCanceled", true}, {"isComplete", true},
                         {"stats", {{"verified", 1}, {"canceled", 4}, {"total", 5}}}};
  // One event can call for two lines, as the job first seen paused shows: its start, then its
  // pause. With a total of 0 the start names no size and the share reads 0%. Reaching 100% of the
  // bytes is not the end of a job: without isComplete it prints a step line.
  const struct {
    const char* name;
    std::vector<json> records;
    Lines lines;
  } cases[] = {
      {"canceled once",
       {jobRecord("j", "up", 5, 100, {{"transferType", "upload"}}),
        jobRecord("j", "up", 5, 100, canceled), jobRecord("j", "up", 5, 100, canceled)},
       {"up: upload started, 100 B", "up: canceled  done 1/5  verified 1  failed 0  skipped 0  canceled 4"}},
      {"first seen finished: no start",
       {jobRecord("j", "late", 100, 100, {{"isComplete", true}, {"stats", {{"complete", 1}, {"total", 1}}}})},
       {"late: complete  done 1/1  verified 0  failed 0  skipped 0"}},
      {"first seen paused, no total, no direction, no name",
       {jobRecord("j-9", "", 0, 0, {{"isPaused", true}, {"transferType", nullptr}})},
       {"j-9: started", "j-9: paused at 0%"}},
      {"a jump to the end still gives one step line",
       {jobRecord("j", "big", 0, 1000), jobRecord("j", "big", 1000, 1000)},
       {"big: download started, 1.0 KB", "big: 100%  1.0 KB / 1.0 KB"}},
  };
  for (const auto& c : cases) {
    ProgressView view;
    // Shared by all records of a case. Add appends, so a line printed again for the repeated
    // canceled record would show up as an extra element.
    Lines lines;
    for (const json& record : c.records) EXPECT_TRUE(view.Add("job-progress", record, &lines)) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(ProgressViewPlainTest, FileLinesOncePerFinalState) {
  ProgressView view;
  // Gives the job its name, which the file lines start with.
  view.Add("job-progress", jobRecord("j", "photos", 0, 100));
  // A file line follows the word shown, not the state: complete and verification-skipped both read
  // "complete", so the second prints nothing, while verified after complete is news and gets its
  // own line. "parts-complete" is not final. A pending file prints a resuming line only if it has
  // bytes: a.jpg with 0 prints none, g.mov with 600 MB of 1 GB prints 60%.
  const struct {
    json record;
    Lines lines;
  } steps[] = {
      {fileRecord("j", "/p/a.jpg", "pending", 0, 100), {}},
      {fileRecord("j", "/p/a.jpg", "downloading", 40, 100), {}},
      {fileRecord("j", "/p/a.jpg", "parts-complete", 100, 100), {}},
      {fileRecord("j", "/p/a.jpg", "complete", 100, 100), {"photos: complete a.jpg"}},
      {fileRecord("j", "/p/a.jpg", "complete", 100, 100), {}},
      {fileRecord("j", "/p/a.jpg", "verification-skipped", 100, 100), {}},
      // A moving report arriving after the end is stale: not back in flight.
      {fileRecord("j", "/p/a.jpg", "downloading", 60, 100), {}},
      {fileRecord("j", "/p/a.jpg", "verified", 100, 100), {"photos: verified a.jpg"}},
      {fileRecord("j", "/p/b.bin", "error", 3, 100), {"photos: failed b.bin"}},
      {fileRecord("j", "/p/c.bin", "skipped", 0, 100), {"photos: skipped c.bin"}},
      {fileRecord("j", "/p/d.bin", "canceled", 0, 100), {"photos: canceled d.bin"}},
      {fileRecord("j", "/p/e.bin", "paused", 5, 100), {}},
      // A job not seen yet goes by its id.
      {fileRecord("other", "/q/f.bin", "verification-skipped", 1, 1), {"other: complete f.bin"}},
      // A resumed download says once what it already has.
      {fileRecord("j", "/p/g.mov", "pending", 600'000'000, 1'000'000'000),
       {"photos: resuming g.mov, 600.0 MB of 1.0 GB already present (60%)"}},
      {fileRecord("j", "/p/g.mov", "pending", 600'000'000, 1'000'000'000), {}},
      {fileRecord("j", "/p/g.mov", "verified", 1'000'000'000, 1'000'000'000), {"photos: verified g.mov"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(feed(view, "track-file-progress", steps[i].record), steps[i].lines) << i;
  }
  // The job block, then the files that failed or were skipped (none in
  // flight).
  const Lines frame = split(view.Frame(80));
  // Three job lines, a blank line, then b.bin and c.bin. The canceled d.bin and the paused e.bin
  // are not listed, and the job "other" has no block, since only a file of it was reported. The
  // size must hold before begin() + 4 is used.
  ASSERT_EQ(frame.size(), 6u) << view.Frame(80);
  EXPECT_EQ(Lines(frame.begin() + 4, frame.end()), (Lines{"  failed b.bin", "  skipped c.bin"}));
}

TEST(ProgressViewPlainTest, FailuresCarryTheirReasonsAndAreListedAtTheJobsEnd) {
  ProgressView view;
  view.Add("job-progress", jobRecord("j", "rushes", 0, 100));
  json failed = fileRecord("j", "/p/take2.mov", "error", 0, 100);
  // A reason may span several lines but has to fit one line of output, so its newlines become ";
  // ". In names a newline is shown as \n instead.
  failed["error"] = "⚠️ File verification failed.\n/p/take2.mov\nThe downloaded file size mismatches";
  EXPECT_EQ(feed(view, "track-file-progress", failed),
            (Lines{"rushes: failed take2.mov: ⚠️ File verification failed.; /p/take2.mov; The downloaded file size "
                   "mismatches"}));
  json skipped = fileRecord("j", "/p/wm.mov", "skipped", 0, 100);
  // Reasons are escaped like names, so that their text cannot control the terminal.
  skipped["error"] = "watermarked\x1b[2J";
  EXPECT_EQ(feed(view, "track-file-progress", skipped), (Lines{"rushes: skipped wm.mov: watermarked\\x1b[2J"}));
  // The end of the job gives its summary line and then one line per failed or skipped file,
  // indented and without the job name. The reasons must therefore be kept from the file events
  // until now.
  const Lines end = feed(view, "job-progress",
                         jobRecord("j", "rushes", 0, 100, {{"isComplete", true}, {"stats", {{"error", 1}, {"skipped", 1}, {"total", 2}}}}));
  ASSERT_EQ(end.size(), 3u);
  EXPECT_EQ(end[1], "  failed take2.mov: ⚠️ File verification failed.; /p/take2.mov; The downloaded file size mismatches");
  EXPECT_EQ(end[2], "  skipped wm.mov: watermarked\\x1b[2J");
}

// While the job's files are listed, its total is not final: "planning"
// instead of a share, and the total once planning ended.
TEST(ProgressViewPlainTest, APlanningJobShowsItsTotalOnceKnown) {
  ProgressView view;
  EXPECT_EQ(feed(view, "job-progress", jobRecord("j", "tree", 0, 21'600'000, {{"isPlanning", true}})),
            (Lines{"tree: download started, planning"}));
  // 20 MB of the 21.6 MB listed so far would be 92%, yet no step line is due while the total can
  // still grow.
  EXPECT_EQ(feed(view, "job-progress", jobRecord("j", "tree", 20'000'000, 21'600'000, {{"isPlanning", true}})),
            (Lines{}));
  // The bar stays empty and the bytes stand alone, since a share of an unfinished total would fall
  // back later.
  EXPECT_EQ(split(view.Frame(80))[1], "[--------------------] planning  20.0 MB so far  0 B/s");
  // The first record without isPlanning gives two lines, the final total and then the share: 20 of
  // 171.8 MB is 11.6%, cut to 11%. A 92% remembered from planning would make this share look like
  // an older report and suppress it.
  EXPECT_EQ(feed(view, "job-progress", jobRecord("j", "tree", 20'000'000, 171'800'000)),
            (Lines{"tree: planned, 171.8 MB in all", "tree: 11%  20.0 MB / 171.8 MB"}));
}

TEST(ProgressViewInputTest, BadEventsAreRefusedAndChangeNothing) {
  // Types are checked strictly: no number in a string, no fraction for a byte count, no 1 for a
  // flag and no true for a number. A file needs a job id and a path or asset id. The folder record
  // is well formed and refused all the same, as is a valid record under an unknown event type.
  const struct {
    const char* type;
    json data;
  } cases[] = {
      {"job-progress", json::array({1, 2})},
      {"job-progress", "text"},
      {"job-progress", nullptr},
      {"job-progress", 42},
      {"job-progress", json::object()},
      {"job-progress", {{"jobId", 7}}},
      {"job-progress", {{"jobId", ""}}},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"bytes", "12"}})},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"bytes", 1.5}})},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"isPaused", 1}})},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"jobName", json::array()}})},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"stats", json::array()}})},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"stats", {{"verified", "2"}}}})},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"transferRate", 5}})},
      {"job-progress", jobRecord("j", "n", 0, 0, {{"transferRate", {{"remainingTime", true}}}})},
      {"track-file-progress", json::array()},
      {"track-file-progress", {{"path", "/a"}, {"state", "downloading"}}},
      {"track-file-progress", {{"jobId", "j"}, {"state", "complete"}}},
      {"track-file-progress", {{"jobId", "j"}, {"path", 7}}},
      {"track-file-progress", {{"jobId", "j"}, {"path", "/a"}, {"state", 7}}},
      {"track-file-progress", {{"jobId", "j"}, {"path", "/a"}, {"size", "big"}}},
      {"track-file-progress", {{"jobId", "j"}, {"path", "/a"}, {"isFolder", "no"}}},
      {"track-file-progress", {{"jobId", "j"}, {"path", "/a"}, {"isFolder", true}, {"state", "complete"}}},
      {"job-started", jobRecord("j", "n", 0, 0)},
      {"", fileRecord("j", "/a", "complete", 1, 1)},
  };
  // Shared by all cases, so anything a refused event left behind would show in the frame or the
  // totals at the end. Many of the records have a valid job id and one bad member: the whole
  // record must be checked before a job is created from it.
  ProgressView view;
  for (const auto& c : cases) {
    Lines lines;
    EXPECT_FALSE(view.Add(c.type, c.data, &lines)) << c.type << " " << c.data.dump();
    EXPECT_EQ(lines, Lines{}) << c.data.dump();
  }
  EXPECT_EQ(view.Frame(80), "");
  EXPECT_EQ(view.Totals().jobs, 0);
}

TEST(ProgressViewInputTest, MissingAndNullMembersReadAsEmpty) {
  ProgressView view;
  EXPECT_TRUE(view.Add("job-progress", {{"jobId", "j"}, {"stats", nullptr}, {"transferRate", nullptr}}));
  // The byte count is the largest uint64_t, which does not fit int64_t. It is held at the int64_t
  // maximum, hence 9.2 EB in the frame, and does not wrap to a negative number. The negative total
  // reads as 0.
  EXPECT_TRUE(view.Add("job-progress", {{"jobId", "k"}, {"bytes", 18446744073709551615u}, {"totalBytes", -4}}));
  EXPECT_TRUE(view.Add("track-file-progress", {{"jobId", "j"}, {"path", "/a"}, {"state", "downloading"},
                                               {"bytes", 1}, {"size", 4}}));
  // Without a path the asset id names the file.
  EXPECT_TRUE(view.Add("track-file-progress", {{"jobId", "j"}, {"assetId", "as-1"}, {"state", "uploading"},
                                               {"size", 10}}));
  // A job without a transfer type shows just its name, here the id. With a total of 0 the share is
  // 0%, with no division by it. The file with 1 of 4 bytes is at 25%, and the one without a byte
  // count is at 0%.
  EXPECT_EQ(split(view.Frame(80)), (Lines{
                                       "j",
                                       "[--------------------]   0%  0 B / 0 B  0 B/s",
                                       "done 0/0  verified 0  failed 0  skipped 0",
                                       "",
                                       "k",
                                       "[--------------------]   0%  9.2 EB / 0 B  0 B/s",
                                       "done 0/0  verified 0  failed 0  skipped 0",
                                       "",
                                       "   25%  a",
                                       "    0%  as-1",
                                   }));
}

TEST(ProgressViewTotalsTest, LatestRecordOfEachJobCounts) {
  ProgressView view;
  // The parameters are all int and in the order verified, complete, error, skipped, canceled, so a
  // swapped pair in a call below would compile and only change the sums.
  const auto stats = [](int verified, int complete, int error, int skipped, int canceled) {
    return json{{"stats", {{"verified", verified}, {"complete", complete}, {"error", error},
                           {"skipped", skipped}, {"canceled", canceled}}}};
  };
  view.Add("job-progress", jobRecord("a", "a", 0, 10, stats(5, 2, 0, 1, 0)));
  ProgressView::Summary sum = view.Totals();
  EXPECT_EQ(sum.jobs, 1);
  EXPECT_EQ(sum.succeeded, 7);
  EXPECT_FALSE(sum.anyFailed);

  view.Add("job-progress", jobRecord("b", "b", 0, 10, stats(0, 3, 2, 0, 1)));
  view.Add("job-progress", jobRecord("a", "a", 0, 10, stats(6, 2, 0, 1, 0)));
  view.Add("job-progress", jobRecord("c", "c", 0, 10, stats(1, 0, 0, 0, 0)));
  // Files report too, but the jobs' counts are the ones that add up.
  view.Add("track-file-progress", fileRecord("a", "/x", "error", 0, 1));
  // The earlier summary is a copy and does not follow later events, so it is read again. Succeeded
  // is 12: a counts 6 + 2 from its second record alone, b counts 3 and c counts 1. Failed stays at
  // b's 2; adding the failed file report would make it 3.
  sum = view.Totals();
  EXPECT_EQ(sum.jobs, 3);
  EXPECT_EQ(sum.succeeded, 12);
  EXPECT_EQ(sum.failed, 2);
  EXPECT_EQ(sum.skipped, 1);
  EXPECT_EQ(sum.canceled, 1);
  EXPECT_TRUE(sum.anyFailed);
}

}  // namespace
}  // namespace quenta::driver
