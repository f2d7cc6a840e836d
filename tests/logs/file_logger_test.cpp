// Job loggers: the entry format, the log file (name, folder, modes, what is
// refused), the registry's rules (one logger per job identifier, the default
// logger, Close) and entries written by many tasks at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "logs/file_logger.h"
#include "logs_test_support.h"
#include "support/sync.h"

namespace quenta::logs::test {
namespace {

using namespace std::chrono_literals;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits but keeps setuid, setgid and sticky, so comparing with 0600 also proves that
// none of those is set. If lstat fails, the test is marked failed and the zeroed struct gives mode
// 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A link whose target is gone still counts as existing, because lstat does not follow it. Any
// lstat error reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Checks with EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
// After a failure the test therefore goes on with whatever logger came back.
Logger MustCreate(std::string_view id, const std::string& folder, std::string_view name) {
  auto [logger, err] = createLoggerIfDoesntExist(id, folder, name);
  EXPECT_FALSE(err) << core::ErrText(err);
  return logger;
}

class EntryTest : public LogsTest {};

// The instant is 14:05:09 UTC and the entries show 17:05:09, so the expected values depend on a
// test zone three hours ahead of UTC.
TEST_F(EntryTest, LocalTimeInFrontOfTheFirstLineOnly) {
  struct Case {
    const char* text;
    const char* entry;
  };
  // A newline is added only where the text does not end in one: "hello" and "hello\n" give the
  // same entry, while "header\n\n" keeps both of its newlines. Empty text still makes an entry, of
  // the stamp, its space and a newline.
  const Case cases[] = {
      {"hello", "2026/01/31 17:05:09 hello\n"},
      {"hello\n", "2026/01/31 17:05:09 hello\n"},
      {"first\nsecond\nthird", "2026/01/31 17:05:09 first\nsecond\nthird\n"},
      {"header\n\n", "2026/01/31 17:05:09 header\n\n"},
      {"", "2026/01/31 17:05:09 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::formatEntry(Jan31At140509UTC(), c.text), c.entry) << c.text;
  }
  EXPECT_EQ(detail::defaultLogFileName(Jan31At140509UTC()), "2026-01-31_17-05-09.log");
}

TEST_F(EntryTest, EntriesHoldNoSignatureAndNoControlCharacter) {
  struct Case {
    const char* text;
    const char* entry;
  };
  // In the address, the credential and signature values are replaced up to the next ampersand and
  // partNumber stays readable. Escape, bell and carriage return turn into visible text, so the
  // byte 0x1b becomes the four characters \x1b. Newline and tab pass through unchanged.
  const Case cases[] = {
      {"Get \"https://s.test/o?X-Amz-Credential=ak%2F1&X-Amz-Signature=5f3a&partNumber=2\": EOF",
       "2026/01/31 17:05:09 Get \"https://s.test/o?X-Amz-Credential=***&X-Amz-Signature=***&partNumber=2\": EOF\n"},
      {"\x1b]0;owned\x07title\rback", "2026/01/31 17:05:09 \\x1b]0;owned\\x07title\\rback\n"},
      {"line\n\tindented", "2026/01/31 17:05:09 line\n\tindented\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::formatEntry(Jan31At140509UTC(), c.text), c.entry) << c.text;
  }
}

TEST_F(EntryTest, PrintfAndPrintlnWriteOneEntryEach) {
  Logger log = MustCreate(NewID(), Folder(), "job.log");
  log->Printf("%s has %d parts", "clip.mov", 3);
  log->Printf("✅ Completed %q\nsecond line", "a b");
  // Println puts one space between values of any kind, shows an error by its text and 1500ms as
  // 1.5s. With no arguments it still writes an entry, holding just a newline.
  log->Println("values", 2, core::NewErr("boom"), 1500ms, true);
  log->Println();
  EXPECT_EQ(Entries(ReadFile(GetLogFilePath(log))),
            (std::vector<std::string>{"clip.mov has 3 parts\n", "✅ Completed \"a b\"\nsecond line\n",
                                      "values 2 boom 1.5s true\n", "\n"}));
}

// A context without an identifier and an identifier nobody registered both lead to the default
// logger, so callers need no check before they log.
TEST_F(EntryTest, DefaultLoggerWritesToStandardError) {
  StderrCapture capture(Folder("stderr.txt"));
  WithContext(core::Background())->Printf("no job %d", 7);
  WithID("no-such-job")->Println("still", "none");
  const std::string written = capture.Finish();
  EXPECT_EQ(Entries(written), (std::vector<std::string>{"no job 7\n", "still none\n"})) << written;
}

class LogFileTest : public LogsTest {};

TEST_F(LogFileTest, NameIsCleanedAndJoinedToTheFolder) {
  struct Case {
    const char* name;
    const char* file;  // empty: the local time
  };
  // Separators and colons become hyphens, so "../../escape.log" ends up as one plain name inside
  // the folder instead of climbing out of it. A bare ".." has no usable name left and becomes
  // "Untitled", and %20 is decoded to a space.
  const Case cases[] = {
      {"job.log", "job.log"},
      {"a:b/c.log", "a-b-c.log"},
      {"../../escape.log", "..-..-escape.log"},
      {"..", "Untitled"},
      {"my%20log.txt", "my log.txt"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own identifier: a registered one would return the earlier logger and
    // ignore the new name.
    const std::string id = NewID();
    Logger log = MustCreate(id, Folder("names/"), c.name);
    const std::string path = GetLogFilePath(log);
    // An empty name takes the real clock, so only the shape can be checked: 23 characters, a
    // hyphen at index 4, an underscore at index 10 and the .log ending.
    if (*c.file != '\0') {
      EXPECT_EQ(path, Folder("names/") + c.file);
    } else {
      const std::string file = std::filesystem::path(path).filename().string();
      EXPECT_EQ(path, Folder("names/") + file);
      EXPECT_EQ(file.size(), std::string("2026-01-31_17-05-09.log").size()) << file;
      EXPECT_TRUE(file.ends_with(".log") && file[4] == '-' && file[10] == '_') << file;
    }
    EXPECT_TRUE(Exists(path));
    Close(id);
  }
}

TEST_F(LogFileTest, FileIsPrivateAndFoldersFollowTheCreationMask) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    // The creation mask belongs to the whole process, so it is put back as soon as the logger
    // exists, before any check runs.
    const mode_t previous = umask(mask);
    // The number is written in decimal, so masks 022 and 027 give the separate folders mask18 and
    // mask23.
    const std::string top = Folder("mask" + std::to_string(mask));
    const std::string id = NewID();
    Logger log = MustCreate(id, top + "/a/b", "job.log");
    umask(previous);
    for (const std::string& folder : {top, top + "/a", top + "/a/b"}) {
      // Mask 022 gives 0755 and mask 027 gives 0750, for every level that had to be created. The
      // file is 0600 under both, since neither mask takes away owner bits.
      EXPECT_EQ(ModeOf(folder), 0777 & ~mask) << folder;
    }
    EXPECT_EQ(ModeOf(GetLogFilePath(log)), 0600);
    Close(id);
  }
}

TEST_F(LogFileTest, ExistingFileIsEmptiedAndMadePrivate) {
  const std::string folder = Folder();
  const std::string path = tmp.Write("logs/job.log", "an earlier job's entries\n");
  // Sets a wider mode on purpose. The mode passed to open counts only when the file is created, so
  // an existing file becomes private only if its mode is changed explicitly.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const std::string id = NewID();
  Logger log = MustCreate(id, folder, "job.log");
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ModeOf(path), 0600);
  log->Printf("new");
  EXPECT_EQ(Entries(ReadFile(path)), std::vector<std::string>{"new\n"});
  Close(id);
}

TEST_F(LogFileTest, FailuresNameTheFolderAndRegisterNothing) {
  const std::string file = tmp.Write("plain-file", "not a folder");
  const std::string victim = tmp.Write("victim.txt", "someone's data");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  std::filesystem::create_directories(Folder("odd"));
  ASSERT_EQ(symlink(victim.c_str(), Folder("odd/link.log").c_str()), 0);
  // Opening a FIFO for writing can block until a reader appears, which is why each creation below
  // runs inside Finishes.
  ASSERT_EQ(mkfifo(Folder("odd/fifo.log").c_str(), 0600), 0);
  std::filesystem::create_directories(Folder("odd/dir.log"));

  struct Case {
    const char* name;
    std::string folder;
    std::string file;
    std::string cause;  // second line of the error
  };
  const Case cases[] = {
      {"folder under a file", file + "/logs", "job.log", "mkdir " + file + "/logs: Not a directory"},
      {"no folder", "", "job.log", "mkdir \"\": No such file or directory"},
      {"symbolic link", Folder("odd"), "link.log",
       "open " + Folder("odd/link.log") + ": the name is a symbolic link"},
      {"FIFO", Folder("odd"), "fifo.log", "open " + Folder("odd/fifo.log") + ": not a regular file"},
      {"folder", Folder("odd"), "dir.log", "open " + Folder("odd/dir.log") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewID();
    core::Result<Logger> r;
    ASSERT_TRUE(quenta::test::Finishes([&] { r = createLoggerIfDoesntExist(id, c.folder, c.file); }));
    // The first line repeats the folder exactly as passed, so the empty folder gives "path ."
    // there, and the second line carries the cause.
    EXPECT_EQ(core::ErrText(r.err), "Failed creating log file at path " + c.folder + ".\n" + c.cause);
    // Getting the default logger back shows that the failed creation left no entry under this
    // identifier.
    EXPECT_EQ(WithID(id), DefaultLogger());
    // A later call may try again.
    Logger retry = MustCreate(id, Folder("retry"), c.file);
    EXPECT_NE(retry, DefaultLogger());
    Close(id);
  }
  // Refusing the link must come before the file is emptied or its mode changed; otherwise link.log
  // would have wiped the victim or turned its 0644 into 0600.
  EXPECT_EQ(ReadFile(victim), "someone's data");
  EXPECT_EQ(ModeOf(victim), 0644);
}

class RegistryTest : public LogsTest {};

// Once an identifier is registered, the folder and name of later calls are ignored, through either
// creating function. The second and third folders must not even be created.
TEST_F(RegistryTest, OneLoggerPerIdentifierWhateverTheFolder) {
  const std::string id = NewID();
  Logger first = MustCreate(id, Folder("first"), "job.log");
  Logger again = MustCreate(id, Folder("second"), "other.log");
  auto [viaID, err] = InitWithID(id, Folder("third"), "job.log");
  EXPECT_FALSE(err);
  EXPECT_EQ(again, first);
  EXPECT_EQ(viaID, first);
  EXPECT_EQ(WithID(id), first);
  EXPECT_FALSE(Exists(Folder("second")));
  EXPECT_FALSE(Exists(Folder("third")));
  EXPECT_EQ(GetLogFilePath(first), Folder("first/job.log"));
  Close(id);
}

TEST_F(RegistryTest, TwoJobsOnOneFileShareIt) {
  const std::string a = NewID(), b = NewID();
  Logger la = MustCreate(a, Folder(), "same.log");
  la->Printf("before the second job");
  Logger lb = MustCreate(b, Folder(), "same.log");
  EXPECT_NE(la, lb);
  // Opening the second logger empties the shared file, so the first job's earlier entry is gone.
  EXPECT_EQ(ReadFile(Folder("logs/same.log")), "");
  la->Printf("from a");
  lb->Printf("from b");
  // The first logger had already written before the file was emptied. Its next entry must land at
  // the current end of the file: at its old offset it would leave a gap of zero bytes in front.
  EXPECT_EQ(Entries(ReadFile(Folder("logs/same.log"))), (std::vector<std::string>{"from a\n", "from b\n"}));
  Close(a);
  Close(b);
}

TEST_F(RegistryTest, CloseUnregistersAndClosesTheFile) {
  const std::string id = NewID();
  Logger log = MustCreate(id, Folder(), "job.log");
  log->Printf("kept");
  Close(id);
  EXPECT_EQ(WithID(id), DefaultLogger());
  // The caller's logger stays usable after Close; the entry is dropped without an error or a
  // crash.
  log->Printf("lost");  // a write after Close
  EXPECT_EQ(Entries(ReadFile(Folder("logs/job.log"))), std::vector<std::string>{"kept\n"});
  Close(id);  // nothing registered any more: nothing happens
  Close("never-registered");

  // The identifier can be used again: a new logger on a new opening.
  Logger next = MustCreate(id, Folder(), "job.log");
  EXPECT_NE(next, log);
  EXPECT_EQ(ReadFile(Folder("logs/job.log")), "");
  Close(id);
}

TEST_F(RegistryTest, IdentifiersInContexts) {
  const std::string id = NewID();
  const core::Context withID = ContextWithID(core::Background(), id);
  const core::Context unknownID = ContextWithID(nullptr, "not-registered");
  // Stores a number under the identifier's key, to show that a value of the wrong type is treated
  // as missing.
  const core::Context notText = core::WithValue(core::Background(), std::string(kIDKey), 42);
  const core::Context emptyID = ContextWithID(core::Background(), "");

  EXPECT_EQ(WithContext(withID), DefaultLogger());  // nothing registered yet
  auto [log, err] = InitWithContext(withID, Folder(), "job.log");
  ASSERT_FALSE(err) << core::ErrText(err);
  EXPECT_EQ(WithContext(withID), log);
  EXPECT_EQ(WithContext(core::WithValue(withID, "other", 1)), log);  // from an ancestor
  EXPECT_EQ(GetLogFilePath(log), Folder("logs/job.log"));

  // The second context is null. Lookup answers all five with the default logger, while the Init
  // calls below report an error.
  for (const auto& ctx : {core::Background(), core::Context(), unknownID, notText, emptyID}) {
    EXPECT_EQ(WithContext(ctx), DefaultLogger());
  }
  EXPECT_EQ(GetLogFilePath(DefaultLogger()), "");
  EXPECT_EQ(GetLogFilePath(nullptr), "");

  // No value and a value that is not text share one message; an empty identifier is present but
  // unusable and gets the other.
  EXPECT_EQ(core::ErrText(InitWithContext(core::Background(), Folder(), "x.log").err),
            "Missing ID value in provided context");
  EXPECT_EQ(core::ErrText(InitWithContext(notText, Folder(), "x.log").err), "Missing ID value in provided context");
  EXPECT_EQ(core::ErrText(InitWithContext(emptyID, Folder(), "x.log").err),
            "No ID provided when initializing the logger");
  EXPECT_EQ(core::ErrText(InitWithID("", Folder(), "x.log").err), "No ID provided when initializing the logger");
  // The identifier is checked before any file is opened, so none of the refused calls leaves one
  // behind.
  EXPECT_FALSE(Exists(Folder("logs/x.log")));
  Close(id);
}

class ConcurrencyTest : public LogsTest {};

constexpr int kWriters = 8;
constexpr int kEntries = 200;

// Both lines name the writer and the entry, as in "w2 e5 first" and "w2 e5 second", so an entry
// cut short or mixed with another writer's cannot match.
std::string EntryText(int writer, int entry) {
  return "w" + std::to_string(writer) + " e" + std::to_string(entry) + " first\nw" + std::to_string(writer) + " e" +
         std::to_string(entry) + " second\n";
}

// Every entry in content is one whole EntryText, each writer's in order.
// Returns the number of entries.
int CheckWholeEntries(const std::string& content) {
  std::vector<int> next(kWriters, 0);
  int count = 0;
  for (const std::string& e : Entries(content)) {
    int w = -1, i = -1;
    // The range check on w must come before it indexes next. The entry number needs none, because
    // it is only compared.
    if (std::sscanf(e.c_str(), "w%d e%d", &w, &i) != 2 || w < 0 || w >= kWriters) {
      ADD_FAILURE() << "not an entry: " << e;
      continue;
    }
    EXPECT_EQ(e, EntryText(w, i));
    EXPECT_EQ(i, next[w]) << "writer " << w;
    // Continues from the number found, so one gap is reported once: if entry 5 is missing, entry 6
    // fails and 7 is expected next.
    next[w] = i + 1;
    ++count;
  }
  return count;
}

TEST_F(ConcurrencyTest, EntriesOfManyWritersStayWhole) {
  const std::string id = NewID();
  Logger log = MustCreate(id, Folder(), "job.log");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, id] {
      // Looks the logger up again for every entry, so registry lookups run at the same time as the
      // writes.
      for (int i = 0; i < kEntries; ++i) WithID(id)->Output(EntryText(w, i));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(CheckWholeEntries(ReadFile(GetLogFilePath(log))), kWriters * kEntries);
  Close(id);
}

TEST_F(ConcurrencyTest, SimultaneousCreationsOpenOneFile) {
  const std::string id = NewID();
  std::vector<Logger> got(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // Each thread asks for a different folder, so the number of folders that exist afterwards
      // tells how many creations really opened a file.
      auto [log, err] = createLoggerIfDoesntExist(id, Folder("own" + std::to_string(t)), "job.log");
      EXPECT_FALSE(err);
      // Each thread writes only its own element and the vector is read after the joins, so no lock
      // is needed.
      got[t] = log;
      log->Printf("from %d", t);
    });
  }
  for (auto& t : threads) t.join();
  for (const Logger& l : got) EXPECT_EQ(l, got[0]);
  int folders = 0;
  for (int t = 0; t < kWriters; ++t) folders += Exists(Folder("own" + std::to_string(t))) ? 1 : 0;
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(Entries(ReadFile(GetLogFilePath(got[0]))).size(), static_cast<std::size_t>(kWriters));
  Close(id);
}

TEST_F(ConcurrencyTest, CloseDuringWritesLosesOnlyLaterEntries) {
  const std::string id = NewID();
  Logger log = MustCreate(id, Folder(), "job.log");
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEntries; ++i) {
        log->Output(EntryText(w, i));
        // Counted only after Output has returned, so every counted entry was written before Close
        // could begin.
        written.fetch_add(1);
      }
    });
  }
  // Waiting for 200 of the 1600 entries lets Close fall among the writes, and makes 200 the least
  // that must be kept. All 1600 may be kept if the writers finish first.
  ASSERT_TRUE(quenta::test::Eventually([&] { return written.load() >= kEntries; }));
  Close(id);
  for (auto& t : writers) t.join();
  // The order check also shows that each writer kept an unbroken run from entry 0, with nothing
  // lost in the middle.
  const int kept = CheckWholeEntries(ReadFile(Folder("logs/job.log")));
  EXPECT_GE(kept, kEntries);
  EXPECT_LE(kept, kWriters * kEntries);
}

}  // namespace
}  // namespace quenta::logs::test
