// Port files through libHostBridge's exported interface: the content for
// every kind of port text, replacement that readers never see half done,
// the accepted URL forms, and failures (result 1, exactly one log entry,
// nothing left behind, the old content kept).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "host_bridge.h"
#include "host_bridge/log_socket.h"
#include "host_bridge/port_file.h"
#include "support/temp_dir.h"

namespace quenta::hostbridge {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Writes port files into a fresh output folder, through PortFile::writePortTo or the C entry
// point, then compares the result, the bytes on disk, the names in the folder and the entries
// waiting in the log socket. A temporary file left behind would show up as an extra name. Failures
// that differ only in their input share one table; those that need a process limit or a missing
// log listener have tests of their own.
std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The search goes on behind the inserted text, so a replacement is not expanded again: with
// "{dir}" found at 7 and a folder of 6 bytes, it resumes at 13. An empty search text would keep
// the loop running forever.
std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class PortFileTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the paths need the folder, and the
  // log socket goes before the folder that holds it.
  test::TempDir dir_;
  const std::string out_ = dir_.MakeDir("out");
  const std::string port_ = out_ + "/port.json";
  test::LogSocket log_{dir_.path()};

  int write(const char* port) { return PortFile::writePortTo(port, *FileURL::FromPath(port_)); }
};

TEST_F(PortFileTest, ThePortIsWrittenAsAJsonString) {
  struct Case {
    std::string port;
    std::string content;
  };
  const Case cases[] = {
      {"8080", R"({"Port":"8080"})"},
      {"", R"({"Port":""})"},
      {"8\"0", R"({"Port":"8\"0"})"},
      {"80\\", R"({"Port":"80\\"})"},
      {"8080\",\"Admin\":\"1", R"({"Port":"8080\",\"Admin\":\"1"})"},
      {"\b\f\n\r\t\x01\x1F", R"({"Port":"\b\f\n\r\t\u0001\u001f"})"},
      {"/\x7F", "{\"Port\":\"/\x7F\"}"},
      {"Caf\xC3\xA9 \xF0\x9F\x9A\x80", "{\"Port\":\"Caf\xC3\xA9 \xF0\x9F\x9A\x80\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(write(c.port.c_str()), 0);
    const std::string written = test::ReadFile(port_);
    EXPECT_EQ(written, c.content);
    EXPECT_EQ(nlohmann::json::parse(written), (nlohmann::json{{"Port", c.port}}));
  }
  EXPECT_THAT(log_.Take(), ::testing::IsEmpty());
}

TEST_F(PortFileTest, WritingAgainReplacesTheContentAndKeepsTheMode) {
  ASSERT_EQ(write("8080"), 0);
  // If the new content comes in a new file, this mode survives only when the writer carries it
  // over.
  ASSERT_EQ(::chmod(port_.c_str(), 0640), 0);
  ASSERT_EQ(write("443"), 0);

  EXPECT_EQ(test::ReadFile(port_), R"({"Port":"443"})");
  struct stat st {};
  ASSERT_EQ(::stat(port_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(entriesOf(out_), std::set<std::string>{"port.json"});
}

// Whatever the interleaving, every read sees one whole content.
TEST_F(PortFileTest, ReadersNeverSeeAPartialFile) {
  const std::string first = R"({"Port":"8080"})";
  const std::string second = R"({"Port":"65535"})";
  ASSERT_EQ(write("8080"), 0);

  std::atomic<bool> writing{true};
  std::vector<std::string> unexpected;
  std::thread reader([&] {
    for (bool last = false; !last;) {
      // The flag is read before the file, so the last pass starts after the final write and the
      // finished file is read at least once.
      last = !writing.load();
      std::ifstream in(port_, std::ios::binary);
      const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A missing or emptied file reads as an empty string, which is neither content and so is
      // recorded too.
      if (seen != first && seen != second) unexpected.push_back(seen);
    }
  });
  // Failures are counted, not asserted on the spot: an early return would destroy a thread that is
  // still joinable, which ends the program.
  int failures = 0;
  for (int i = 0; i < 150; ++i) failures += write(i % 2 == 0 ? "65535" : "8080");
  writing = false;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_THAT(unexpected, ::testing::IsEmpty());
  EXPECT_EQ(entriesOf(out_), std::set<std::string>{"port.json"});
}

TEST_F(PortFileTest, TheOldContentStaysWhenTheWriteFails) {
  ASSERT_EQ(write("8080"), 0);

  // Files may grow to 4 bytes only, so writing the new content fails.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past the limit raises SIGXFSZ, which kills the process by default; while it is ignored,
  // the write fails with EFBIG instead.
  const sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int result = write("65535");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(test::ReadFile(port_), R"({"Port":"8080"})");
  EXPECT_EQ(entriesOf(out_), std::set<std::string>{"port.json"});
  const std::vector<std::string> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_THAT(entries[0], HasSubstr("(writing): File too large"));
}

// Through the C entry point: "{dir}" stands for the folder of the file.
TEST_F(PortFileTest, FileURLFormsThatAreAccepted) {
  struct Case {
    const char* url;
    const char* file;
  };
  // Scheme and host match in any case, and escapes take hex digits of either case: %2E gives a
  // dot, %c3%a9 the bytes C3 A9.
  const Case cases[] = {
      {"file://{dir}/port.json", "port.json"},
      {"file://localhost{dir}/port.json", "port.json"},
      {"FILE://LocalHost{dir}/port.json", "port.json"},
      {"file:{dir}/port.json", "port.json"},
      {"file://{dir}/my%20port%2Ejson", "my port.json"},
      {"file://{dir}/caf%c3%a9.json", "caf\xC3\xA9.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string url = replaceAll(c.url, "{dir}", out_);
    ASSERT_EQ(HostBridgeWritePort("8080", url.c_str()), 0);
    EXPECT_EQ(test::ReadFile(out_ + "/" + c.file), R"({"Port":"8080"})");
    // Four rows name the same file; removing it keeps a row from passing on what an earlier one
    // wrote.
    fs::remove(out_ + "/" + c.file);
  }
  EXPECT_THAT(log_.Take(), ::testing::IsEmpty());
}

struct FailureCase {
  const char* name;
  const char* port;  // may be null
  const char* url;   // may be null; "{dir}" stands for the output folder
  bool folderAtDestination;
  const char* logged;  // text the log entry holds
};

// In the UTF-8 rows, FF occurs in no sequence, C0 AF is a two-byte spelling of the slash, ED A0 80
// would be the surrogate U+D800, and E2 82 lacks its third byte. A decoded %00 would end a C
// string at port.json and lose the .txt.
const FailureCase kFailures[] = {
    {"MissingFolder", "8080", "file://{dir}/missing/port.json", false, "No such file or directory"},
    {"FolderAtDestination", "8080", "file://{dir}/port.json", true, "Is a directory"},
    {"URLNamesAFolder", "8080", "file://{dir}/", false, "names a folder"},
    {"NotAFileURL", "8080", "http://localhost{dir}/port.json", false, "is not a file URL"},
    {"OtherHost", "8080", "file://fileserver{dir}/port.json", false, "is not a file URL"},
    {"RelativeFileURL", "8080", "file:port.json", false, "is not a file URL"},
    {"MalformedEscape", "8080", "file://{dir}/port%zz.json", false, "is not a file URL"},
    {"EscapedNul", "8080", "file://{dir}/port.json%00.txt", false, "is not a file URL"},
    {"Query", "8080", "file://{dir}/port.json?x=1", false, "is not a file URL"},
    {"NoURL", "8080", nullptr, false, "no file URL"},
    {"NoPort", nullptr, "file://{dir}/port.json", false, "no port text"},
    {"PortNotUtf8", "80\xFF", "file://{dir}/port.json", false, "not valid UTF-8"},
    {"PortWithOverlongSlash", "\xC0\xAF", "file://{dir}/port.json", false, "not valid UTF-8"},
    {"PortWithSurrogate", "\xED\xA0\x80", "file://{dir}/port.json", false, "not valid UTF-8"},
    {"PortCutShort", "80\xE2\x82", "file://{dir}/port.json", false, "not valid UTF-8"},
};

class PortFileFailure : public PortFileTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PortFileFailure, ReturnsOneLogsOnceAndLeavesNothing) {
  const FailureCase& c = GetParam();
  if (c.folderAtDestination) fs::create_directory(port_);
  const std::set<std::string> before = entriesOf(out_);
  const std::string url = c.url ? replaceAll(c.url, "{dir}", out_) : "";

  EXPECT_EQ(HostBridgeWritePort(c.port, c.url ? url.c_str() : nullptr), 1);

  EXPECT_EQ(entriesOf(out_), before);
  if (c.folderAtDestination) {
    // The names are listed one level deep, so a file left inside this folder would show only here.
    EXPECT_TRUE(fs::is_empty(port_));
  }
  const std::vector<std::string> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_THAT(entries[0], HasSubstr("[HostBridge] An error occurred! "));
  EXPECT_THAT(entries[0], HasSubstr(c.logged));
}

INSTANTIATE_TEST_SUITE_P(Failures, PortFileFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

TEST_F(PortFileTest, TheLogEntryIsASyslogErrorOfTheSubsystem) {
  ASSERT_EQ(PortFile::writePortTo("8080", *FileURL::FromPath(out_ + "/missing/port.json")), 1);

  const std::vector<std::string> entries = log_.Take();
  // The pattern has to match the entry from end to end, so even a trailing newline would fail the
  // test.
  ASSERT_EQ(entries.size(), 1U);
  // Priority 11: facility user, severity error.
  EXPECT_THAT(entries[0], MatchesRegex("<11>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
                                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] com\\.korvid\\.quenta\\[" +
                                       std::to_string(::getpid()) +
                                       "\\]: \\[HostBridge\\] An error occurred! The file \"" + out_ +
                                       "/missing/port\\.json\" could not be written \\(creating a temporary "
                                       "file in \"" +
                                       out_ + "/missing\"\\): No such file or directory"));
}

TEST(PortFileWithoutLog, AFailureIsStillReportedByTheResult) {
  test::TempDir dir;
  // Nothing is bound at this path, so no entry can be delivered; the results must still be 1 for
  // the missing folder and 0 for the good write.
  test::ScopedEnv env("HOSTBRIDGE_TEST_LOG_SOCKET", dir / "nobody-listens.sock");
  EXPECT_EQ(PortFile::writePortTo("8080", *FileURL::FromPath(dir / "missing/port.json")), 1);
  EXPECT_EQ(PortFile::writePortTo("8080", *FileURL::FromPath(dir / "port.json")), 0);
}

}  // namespace
}  // namespace quenta::hostbridge
