// The support bundle built under a temporary home folder: which files go in
// and under what names, what each entry keeps of its file, the bundle's
// name and mode, the failures, and the report with stand-in commands on
// PATH. Every bundle is read back with libzip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "logs/support_bundle.h"
#include "logs/system_info.h"
#include "support/temp_dir.h"

namespace quenta::logs {
namespace {

namespace fs = std::filesystem;
using quenta::test::ReadFile;
using quenta::test::ScopedCwd;
using quenta::test::ScopedEnv;
using quenta::test::TempDir;

// 2026-01-31 14:05:09 UTC.
const auto kJan31 = std::chrono::system_clock::from_time_t(1769868309);

#if defined(__APPLE__)
constexpr const char* kOS = "darwin";
#else
constexpr const char* kOS = "linux";
#endif
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#endif

// TZ set for the life of the object, and the C library told about it both ways.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~ScopedZone() {
    // The variable has to be put back before tzset reads it. Left to the member's own destructor,
    // that would happen after this body, and the C library would keep the test's zone; the
    // optional is there to allow the early reset.
    env_.reset();
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// One archive entry as libzip reports it. The upper 16 bits of attributes hold the Unix mode and
// the lower ones the MS-DOS flags when system is Unix.
struct Entry {
  std::string name;
  std::string content;
  zip_stat_t stat;
  zip_uint8_t system;
  zip_uint32_t attributes;
  std::optional<uint32_t> exactMtime;  // from the extended timestamp field
};

// The entries of the archive at path, in archive order; fails the test when
// it does not open as a consistent archive.
std::vector<Entry> ReadZip(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "not a ZIP archive: " << path << " (libzip error " << error << ")";
    return {};
  }
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Entry e{};
    zip_stat_index(archive, index, 0, &e.stat);
    e.name = e.stat.name;
    zip_file_get_external_attributes(archive, index, 0, &e.system, &e.attributes);
    zip_uint16_t length = 0;
    const zip_uint8_t* field = zip_file_extra_field_get_by_id(archive, index, 0x5455, 0, &length, ZIP_FL_CENTRAL);
    // The field is a flag byte followed by times of four bytes each, lowest byte first. Bit 0 of
    // the flags says that the modification time is there, and it then comes first, so five bytes
    // are needed. The bytes 15 0C 7E 69 give 0x697E0C15, which is 1769868309. Each byte is widened
    // before its shift, because a shift by 24 could overflow an int.
    if (field != nullptr && length >= 5 && (field[0] & 1) != 0) {
      e.exactMtime = uint32_t{field[1]} | uint32_t{field[2]} << 8 | uint32_t{field[3]} << 16 | uint32_t{field[4]} << 24;
    }
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    e.content.resize(e.stat.size);
    // The buffer already has the size the archive states, so a short read counts as a failure,
    // while an empty entry passes with zero bytes read.
    if (file == nullptr || zip_fread(file, e.content.data(), e.stat.size) != static_cast<zip_int64_t>(e.stat.size)) {
      ADD_FAILURE() << "cannot read " << e.name;
    }
    if (file != nullptr) zip_fclose(file);
    entries.push_back(std::move(e));
  }
  zip_discard(archive);
  return entries;
}

// Order and duplicates are kept, so comparing the result with a list checks the archive order and
// that no name occurs twice.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// Gives the first entry of that name, or null. The pointer leads into the vector, so the caller
// has to keep the vector in a variable, unchanged, for as long as the entry is used.
const Entry* Find(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A temporary home folder with a Desktop, HOME and PATH pointing into it
// (PATH holds only the folder of stand-in commands, empty at first), the
// time zone UTC, and a clock stopped at kJan31.
class SupportBundleTest : public ::testing::Test {
 protected:
  // The bundle is written to the Desktop, and Generate does not create that folder: the failure
  // test expects an error when it is missing.
  SupportBundleTest() { home_.MakeDir("Desktop"); }

  const std::string& Home() const { return home_.path(); }
  std::string operator/(std::string_view rel) const { return home_ / rel; }

  std::string Write(std::string_view rel, std::string_view content = "") const { return home_.WriteFile(rel, content); }

  // A stand-in command: a shell script in the folder on PATH.
  void Command(std::string_view name, std::string_view script, std::string_view folder = "bin") const {
    const std::string path = Write(std::string(folder) + "/" + std::string(name), "#!/bin/sh\n" + std::string(script));
    fs::permissions(path, fs::perms::owner_all);
  }

  // The machine-wide repair log is read from inside the home folder.
  std::string RepairLog() const { return home_ / "machine/mount-helper-repair.log"; }

  BundleSettings Settings() const {
    BundleSettings settings;
    // Each pair is a file on disk and the name it gets in the archive. This name equals that of a
    // mount-helper-repair.log in the user's own log folder, so the two can collide.
    settings.additionalLogFiles = {{RepairLog(), "Korvid Quenta/mount-helper-repair.log"}};
    settings.now = [] { return kJan31; };
    return settings;
  }

  // A bundle that must succeed, read back.
  std::vector<Entry> Bundle(const std::string& appVersion = "3.1.4") {
    // The clock stands still, so each call within a test gives the same file name and overwrites
    // the bundle before it. Entries read earlier stay valid, since ReadZip copies their contents.
    auto [path, err] = Generate(appVersion, Settings());
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return ReadZip(path);
  }

  // The report inside a bundle.
  std::string Report() {
    const auto entries = Bundle();
    const Entry* report = Find(entries, "system-info.txt");
    return report == nullptr ? "" : report->content;
  }

 private:
  // The order of these members matters: HOME and PATH are built from home_, and as members are
  // destroyed in reverse, the zone and both variables are dealt with before the folder object
  // goes.
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  ScopedEnv pathEnv_{"PATH", home_ / "bin"};
  ScopedZone zone_{"UTC0"};
};

TEST_F(SupportBundleTest, TakesTheLogFilesOfBothProductsAtAnyDepthByName) {
  const std::string quenta = "Library/Logs/Korvid Quenta/";
  // With app.log.1 and UPPER.LOG both expected in the bundle, .log need not end the name and its
  // letter case does not count.
  Write(quenta + "app.log.1", "one");
  Write(quenta + "notes.txt", "not a log");
  Write(quenta + "UPPER.LOG", "upper");
  Write(quenta + "nested/deeper/job.log", "deep");
  Write(quenta + "archive.log/inside.txt", "a folder's name does not count for its files");
  Write(quenta + "archive.log/old.log", "old");
  Write(quenta + "mount-helper-repair.log", "the user's own copy");
  Write("elsewhere/target.txt", "through a link");
  Write("elsewhere/behind-a-linked-folder.log", "links to folders are not followed");
  // A link to a file is packed under the link's own name: target.txt would not count as a log, but
  // linked.log does, and its content comes from the target.
  fs::create_symlink(*this / "elsewhere/target.txt", *this / (quenta + "linked.log"));
  fs::create_directories(*this / "elsewhere/dir.log");
  fs::create_symlink(*this / "elsewhere", *this / (quenta + "linked-folder"));
  // The name looks like a log's, but the link leads to a folder, so no entry may come of it.
  fs::create_symlink(*this / "elsewhere/dir.log", *this / (quenta + "linked-dir.log"));
  // Opening a FIFO for reading waits for a writer, and none ever comes here. Code that chose files
  // by name alone would hang on this one instead of merely packing too much.
  ASSERT_EQ(::mkfifo((*this / (quenta + "pipe.log")).c_str(), 0600), 0);
  Write("Library/Logs/Korvid Stramond/stramond.log", "sibling");
  Write("Library/Logs/Other/other.log", "another product");
  // Crash reports are only listed in system-info.txt, so this file must not show up among the
  // entries.
  Write("Library/Logs/DiagnosticReports/korvidfs-2026-01-31.ips", "crash");
  Write("machine/mount-helper-repair.log", "repairs");

  const auto entries = Bundle();
  // The machine-wide repair log has the name of the user's copy, which came first.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{
                                "Korvid Quenta/UPPER.LOG",
                                "Korvid Quenta/app.log.1",
                                "Korvid Quenta/archive.log/old.log",
                                "Korvid Quenta/linked.log",
                                "Korvid Quenta/mount-helper-repair.log",
                                "Korvid Quenta/nested/deeper/job.log",
                                "Korvid Stramond/stramond.log",
                                "system-info.txt",
                            }));
  // The contents show which source was used: the repair log must hold the user's text and not
  // "repairs", and linked.log the text of its target.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"Korvid Quenta/app.log.1", "one"},
           {"Korvid Quenta/linked.log", "through a link"},
           {"Korvid Quenta/mount-helper-repair.log", "the user's own copy"},
           {"Korvid Quenta/nested/deeper/job.log", "deep"},
           {"Korvid Stramond/stramond.log", "sibling"}}) {
    const Entry* e = Find(entries, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->content, content) << name;
  }
}

TEST_F(SupportBundleTest, TheMachineWideRepairLogIsAddedWhenItExists) {
  // The missing file has to come first, because the one written in the second round stays in the
  // home folder.
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    if (exists) Write("machine/mount-helper-repair.log", "repairs");
    const auto entries = Bundle();
    if (!exists) {
      // No log folders and no repair log: the report alone.
      EXPECT_EQ(Names(entries), std::vector<std::string>{"system-info.txt"});
      continue;
    }
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"Korvid Quenta/mount-helper-repair.log", "system-info.txt"}));
    const Entry* e = Find(entries, "Korvid Quenta/mount-helper-repair.log");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->content, "repairs");
  }
}

TEST_F(SupportBundleTest, FileEntriesKeepSizeTimeAndModeAndEveryEntryIsDeflated) {
  struct Case {
    const char* name;
    std::string content;
    fs::perms mode;
    std::time_t mtime;
  };
  // The times mix odd and even seconds, since only odd ones show the rounding in the ZIP header:
  // 1234567891 becomes 1234567890 there, while 1700000000 stays. The empty file checks that even
  // an entry without data is marked as deflated.
  const std::vector<Case> cases = {
      {"plain.log", "hello\n", fs::perms(0644), 1769868309},  // an odd second
      {"private.log", std::string(100000, 'q'), fs::perms(0600), 1700000000},
      {"read-only.log", "", fs::perms(0444), 946684800},
      {"script.log", "x", fs::perms(0755), 1234567891},
  };
  for (const Case& c : cases) {
    const std::string path = Write(std::string("Library/Logs/Korvid Quenta/") + c.name, c.content);
    fs::permissions(path, c.mode);
    // The first time is that of access, the second that of modification. They are set after the
    // content, as writing would move them, and a file's owner may set them even when its mode is
    // 0444.
    const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  const auto entries = Bundle();
  // One more than the files, for the report.
  ASSERT_EQ(entries.size(), cases.size() + 1);
  for (const Entry& e : entries) EXPECT_EQ(e.stat.comp_method, ZIP_CM_DEFLATE) << e.name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Entry* e = Find(entries, std::string("Korvid Quenta/") + c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->content, c.content);
    EXPECT_EQ(e->stat.size, c.content.size());
    EXPECT_EQ(e->system, ZIP_OPSYS_UNIX);
    // The upper half is a full st_mode, file type included: a regular file with mode 0644 gives
    // 0100644.
    EXPECT_EQ(e->attributes >> 16, S_IFREG | static_cast<unsigned>(c.mode));
    // The MS-DOS read-only bit goes with a mode the owner cannot write.
    EXPECT_EQ(e->attributes & 1, (static_cast<unsigned>(c.mode) & 0200) == 0 ? 1u : 0u);
    // The header's own time counts in steps of two seconds; the extended field is exact.
    EXPECT_EQ(e->stat.mtime, c.mtime - c.mtime % 2);
    EXPECT_EQ(e->exactMtime, static_cast<uint32_t>(c.mtime));
  }
  const Entry* report = Find(entries, "system-info.txt");
  ASSERT_NE(report, nullptr);
  // The report has no file behind it, so its time is the one that settings.now returns.
  EXPECT_EQ(report->exactMtime, static_cast<uint32_t>(std::chrono::system_clock::to_time_t(kJan31)));
}

TEST_F(SupportBundleTest, TheBundleIsNamedByLocalTimeReadableByItsOwnerAloneAndEmptiedWhenItExists) {
  // POSIX counts zones west of Greenwich as positive, so -3 is three hours ahead of UTC and
  // 14:05:09 becomes 17-05-09 in the name.
  const ScopedZone zone("XYZ-3");
  // With an empty mask a new file gets exactly the mode asked for, so the 0600 below cannot come
  // from the mask. The mask belongs to the whole process and is therefore put back after the
  // check.
  const mode_t oldMask = ::umask(0);
  const std::string expected = *this / "Desktop/Korvid-Quenta-Support-Bundle_2026-01-31_17-05-09.zip";
  {
    const ScopedEnv home("HOME", Home() + "/");  // a trailing separator changes nothing
    auto [path, err] = Generate("3.1.4", Settings());
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(path, expected);
  }
  // The logs inside are the user's alone, and so is the bundle, whatever
  // the file-creation mask.
  auto mode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(expected.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(), 0600u);
  ::umask(oldMask);

  // A second bundle in the same second replaces the first one's bytes, and
  // its mode.
  Write("Desktop/Korvid-Quenta-Support-Bundle_2026-01-31_17-05-09.zip", std::string(256 * 1024, 'g'));
  // Opening an existing file leaves its mode as it is, even when a mode is passed for creation, so
  // this shows that the bundle's mode is set on an old file as well.
  ASSERT_EQ(::chmod(expected.c_str(), 0644), 0);
  auto [path, err] = Generate("3.1.4", Settings());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(path, expected);
  EXPECT_EQ(mode(), 0600u);
  // The report alone is far smaller than the old 256 KiB, so a file still that large would have
  // kept the tail of its former bytes.
  EXPECT_LT(fs::file_size(expected), 256u * 1024);
  EXPECT_EQ(Names(ReadZip(expected)), std::vector<std::string>{"system-info.txt"});
}

TEST_F(SupportBundleTest, FailuresNameTheirStepAndGiveNoPath) {
  const std::string bundle = *this / "Desktop/Korvid-Quenta-Support-Bundle_2026-01-31_14-05-09.zip";
  struct Case {
    const char* what;
    std::optional<std::string> home;  // HOME; none: unset
    bool desktopIsAFile;
    std::string error;
  };
  // The last case swaps the Desktop folder for a file and nothing swaps it back, so a case that
  // needs the folder has to stand before it. The two kinds of open failure differ only in the
  // system's error text.
  const std::vector<Case> cases = {
      {"no HOME", std::nullopt, false, "could not determine home directory: $HOME is not defined"},
      {"an empty HOME", "", false, "could not determine home directory: $HOME is not defined"},
      {"no Desktop folder", Home() + "/nobody", false,
       "could not create bundle file: open " + Home() +
           "/nobody/Desktop/Korvid-Quenta-Support-Bundle_2026-01-31_14-05-09.zip: No such file or directory"},
      {"a file named Desktop", Home(), true,
       "could not create bundle file: open " + bundle + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.desktopIsAFile) {
      fs::remove_all(*this / "Desktop");
      Write("Desktop", "not a folder");
    }
    const ScopedEnv home("HOME", c.home);
    auto [path, err] = Generate("3.1.4", Settings());
    EXPECT_EQ(core::ErrText(err), c.error);
    EXPECT_EQ(path, "");
  }
}

TEST_F(SupportBundleTest, TheReportShowsWhatTheCommandsPrint) {
  // Each stand-in checks the arguments it was given and fails on others.
  const std::string profilerArgs =
      "[ \"$*\" = \"SPSoftwareDataType SPMemoryDataType SPStorageDataType SPFirewallDataType -json\" ] || exit 3\n";
  const std::string profilesArgs = "[ \"$*\" = \"status -type enrollment\" ] || exit 3\n";
  struct Case {
    const char* what;
    std::optional<std::string> profiler, profiles;  // script bodies; none: no such command
    std::string profileText, enrollmentText;
    const char* folder = "bin";  // where the stand-ins are
  };
  // In the JSON case 1.50 and 1e+400 must come out as printed: read as doubles, the first would
  // lose its zero and the second would overflow. Brackets inside a string must not change the
  // layout. The shell's printf turns each doubled backslash into one, so the command prints \"d\".
  // The megabyte is more than a pipe normally holds, so the child can finish only if its output is
  // read while it runs.
  const std::vector<Case> cases = {
      {"no commands", std::nullopt, std::nullopt, "(unavailable)", "(unavailable)"},
      {"JSON laid out again, standard error included",
       profilerArgs + R"(printf '  {"SPSoftwareDataType":[{"os_version":"macOS 14.2", "ratio":1.50,"big":1e+400,)"
                      R"("tags":[ ],"extra":{},"note":"a {b} [c], \\"d\\": e"}],"z":null,"a":true}\n\n')" "\n",
       profilesArgs + "echo 'Enrolled via DEP: No'\necho 'MDM enrollment: No' >&2\n",
       "{\n"
       "  \"SPSoftwareDataType\": [\n"
       "    {\n"
       "      \"os_version\": \"macOS 14.2\",\n"
       "      \"ratio\": 1.50,\n"
       "      \"big\": 1e+400,\n"
       "      \"tags\": [],\n"
       "      \"extra\": {},\n"
       "      \"note\": \"a {b} [c], \\\"d\\\": e\"\n"
       "    }\n"
       "  ],\n"
       "  \"z\": null,\n"
       "  \"a\": true\n"
       "}",
       "Enrolled via DEP: No\nMDM enrollment: No"},
      {"text that is not JSON is kept as printed, white space alone is nothing",
       profilerArgs + "printf '\\n  {\"SPSoftwareDataType\": [ oops\\n\\n'\n", profilesArgs + "printf '  \\n\\t\\n'\n",
       "{\"SPSoftwareDataType\": [ oops", "(unavailable)"},
      {"a failing status or a signal discards the output",
       profilerArgs + "echo '{}'\nexit 1\n", profilesArgs + "echo enrolled\nkill -9 $$\n", "(unavailable)",
       "(unavailable)"},
      {"a megabyte of output arrives whole", "/usr/bin/head -c 1048576 /dev/zero | /usr/bin/tr '\\0' a\n",
       std::nullopt, std::string(1 << 20, 'a'), "(unavailable)"},
      {"commands in a relative folder of PATH are never run", "echo '{}'\n", "echo enrolled\n", "(unavailable)",
       "(unavailable)", "rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(*this / "bin");
    fs::remove_all(*this / "rel");
    fs::create_directories(*this / "bin");
    if (c.profiler) Command("system_profiler", *c.profiler, c.folder);
    if (c.profiles) Command("profiles", *c.profiles, c.folder);
    const ScopedCwd cwd(Home());
    const ScopedEnv path("PATH", std::string("rel:") + (*this / "bin"));
    // The whole report is compared, so a changed heading or blank line fails here too. The time
    // ends in Z because the fixture's zone is UTC.
    const std::string expected = std::string("Korvid Quenta Support Bundle\n") +
                                 "========================================\n"
                                 "Generated: 2026-01-31T14:05:09Z\n\n"
                                 "Quenta App Version: 3.1.4\n"
                                 "Platform: " + kOS + "/" + kArch + "\n\n"
                                 "--- System Profile ---\n" + c.profileText + "\n\n"
                                 "--- MDM Enrollment Status ---\n" + c.enrollmentText + "\n\n"
                                 "--- Diagnostic Reports (korvidfs) ---\n"
                                 "(none found)\n\n";
    EXPECT_EQ(Report(), expected);
  }
}

TEST_F(SupportBundleTest, CrashReportsAreListedByFullPathAndNotPacked) {
  const std::string reports = *this / "Library/Logs/DiagnosticReports";
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below the reports folder
    std::string listed;
  };
  // The name must begin with korvidfs, so korvid-2026.ips is left out, and a folder called
  // korvidfs.d does not bring in its notes.txt. The name starting with bytes outside ASCII must
  // match as well, so folding only the letters A to Z is not enough. The list is in byte order: R,
  // then k, then \xE2.
  const std::vector<Case> cases = {
      {"no folder", {}, "(none found)\n"},
      {"other programs' reports", {"other-2026-01-31.ips", "korvid-2026.ips"}, "(none found)\n"},
      {"the file system's reports at any depth, in any letter case",
       {"korvidfs-2026-01-31.ips", "Retired/KorvidFS_2025-12-01.crash", "\xE2\x84\xAAorvidfs.diag",
        "korvidfs.d/notes.txt", "other.ips"},
       reports + "/Retired/KorvidFS_2025-12-01.crash\n" + reports + "/korvidfs-2026-01-31.ips\n" + reports +
           "/\xE2\x84\xAAorvidfs.diag\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the previous case would be listed again. In the first case nothing is written
    // afterwards, so the folder really is absent.
    fs::remove_all(reports);
    for (const std::string& f : c.files) Write("Library/Logs/DiagnosticReports/" + f, "crash");
    const auto entries = Bundle();
    EXPECT_EQ(Names(entries), std::vector<std::string>{"system-info.txt"});
    const std::string report = entries.empty() ? "" : entries.back().content;
    const std::string heading = "--- Diagnostic Reports (korvidfs) ---\n";
    const auto at = report.find(heading);
    ASSERT_NE(at, std::string::npos) << report;
    // Everything after the heading is compared, which makes this the last section of the report,
    // closed by one blank line.
    EXPECT_EQ(report.substr(at + heading.size()), c.listed + "\n");
  }
}

TEST(SupportBundleText, TimesInRFC3339WithTheLocalOffset) {
  // The sign in TZ is the reverse of the one printed: 9:30 lies behind UTC, so 14:05:09 becomes
  // 04:35:09-09:30, and -5:45 gives 19:50:09+05:45. The angle brackets allow digits and signs in a
  // zone's name. An offset of zero is written as Z.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC0", "2026-01-31T14:05:09Z"},
      {"XYZ-3", "2026-01-31T17:05:09+03:00"},
      {"<-0930>9:30", "2026-01-31T04:35:09-09:30"},
      {"<+0545>-5:45", "2026-01-31T19:50:09+05:45"},
  };
  for (const auto& [zone, text] : cases) {
    const ScopedZone z(zone);
    EXPECT_EQ(detail::rfc3339(kJan31), text) << zone;
  }
}

}  // namespace
}  // namespace quenta::logs
