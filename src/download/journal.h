// Resume journals of downloads. A file written in several parts goes to a
// hidden data file beside its final name until every part is there; while it
// is written, a small journal in the worker's own state folder records which
// parts are on disk, so that the same download asked for again (by this
// worker or a later one) fetches only the rest. Also the clean-up, at start,
// of journals that can no longer be resumed.
//
// A part is recorded complete only after its bytes were flushed to disk, in
// the background and several parts at a time; before that it is recorded
// written, which counts only while the system has not restarted (its cache
// holds the bytes). A crash of the worker loses nothing written; a crash of
// the system may cost parts that were not yet flushed; neither ever marks
// unwritten bytes as present. A
// journal is trusted only while it matches what the service says of the
// asset and what stands on disk (see Journal::Resume); anything else starts
// the download from nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/context.h"
#include "fileutil/root.h"
#include "net/storage_request.h"

namespace quenta::transfer {
class File;
}

namespace quenta::download {

// What a journal says of one download file.
struct JournalRecord {
  std::string path;       // the local path of the file (its final name)
  std::string assetID;
  int64_t size = 0;       // bytes the file will hold
  int64_t partSize = 0;   // bytes of every part but the last
  std::string checksum;   // the xxHash the service announced; empty when none
  fileutil::FileID data;  // the hidden data file's identity
  std::vector<bool> complete;  // one flag per part: its bytes are on disk
  std::string boot;            // the system's boot (CurrentBoot) the parts below were written in
  std::vector<bool> written;   // one flag per part: written in that boot (on disk or in the system's cache)

  // Another record of the same download: the same asset, size, part size,
  // number of parts and checksum.
  bool SameDownload(const JournalRecord& other) const;
  // The parts a download may take as present in the boot currentBoot: those
  // on disk and, when the system has not restarted since they were written
  // (its cache still holds what did not reach the disk), those written.
  std::vector<bool> PresentIn(std::string_view currentBoot) const;
  // The bytes of the flagged parts.
  int64_t BytesOf(const std::vector<bool>& parts) const;
};

// The identity of the system's current boot; empty when it cannot be read
// (then only parts on disk count).
std::string CurrentBoot();

// The record as journal text, and back. Parsing refuses anything malformed
// or inconsistent (a part count that does not fit the sizes, say).
std::string FormatJournal(const JournalRecord& record);
core::Result<JournalRecord> ParseJournal(std::string_view text);

// The hidden name under which the file named name is written until it is
// complete: ".NAME.quenta-part", or ".quenta-HASH.part" when that would be
// longer than a file name may be.
std::string DataFileName(std::string_view name);
// The data file of the file at path: the same folder, DataFileName.
std::string DataFilePath(const std::string& path);

// $XDG_STATE_HOME/quenta/downloads when that is an absolute path, else
// $HOME/.local/state/quenta/downloads; empty when neither is set.
std::string JournalFolder();

class Journal;
using JournalPtr = std::shared_ptr<Journal>;

class Journal : public std::enable_shared_from_this<Journal> {
 public:
  // Creates the data file at dataEntry below root afresh (an entry standing
  // there is removed first, so no old byte survives), sized to record.size,
  // and its journal with no part complete. owner: the file written there,
  // which holds the journal for as long as it is in progress.
  static core::Result<JournalPtr> Begin(const fileutil::RootPtr& root, const std::string& dataEntry,
                                        JournalRecord record, const std::shared_ptr<const transfer::File>& owner);
  // The journal of an unfinished download like expected at expected.path
  // (entry below root, data file at dataEntry), taken over by owner, when
  // everything still matches: the journal reads, it is the same download,
  // the data file is the one recorded with the expected size, the final name
  // holds an empty regular file, and no download in progress holds it.
  // Otherwise null, and nothing is changed.
  static JournalPtr Resume(const fileutil::RootPtr& root, const std::string& entry, const std::string& dataEntry,
                           const JournalRecord& expected, const std::shared_ptr<const transfer::File>& owner);
  // Removes the journal of the file at path, unless a download in progress
  // holds it: a new download to path (its data file made afresh), or an
  // overwrite of it.
  static void Discard(const std::string& path);

  // The parts present when the journal was taken (Resume, see
  // JournalRecord::PresentIn), or none (Begin), and their bytes.
  const std::vector<bool>& Present() const { return present_; }
  int64_t PresentBytes() const { return presentBytes_; }

  // Part index (its range of the file) was written. In the background it is
  // recorded written at once, and complete once its range was flushed to
  // disk: the ranges written are flushed together when journalFlushInterval
  // has passed since the last flush.
  void Written(int64_t index, net::ByteRange range);
  // The download is over (its data file became the final file, or was
  // removed): nothing more is recorded and the journal is removed.
  void Finish();

  // Use Begin or Resume.
  Journal(fileutil::RootPtr root, std::string dataEntry, JournalRecord record, std::string file);
  ~Journal();

 private:
  struct Range {
    int64_t index;
    net::ByteRange range;
  };
  void flush();
  bool isFinished();

  const fileutil::RootPtr root_;
  const std::string dataEntry_;
  const std::string file_;  // the journal's own path
  std::vector<bool> present_;
  int64_t presentBytes_ = 0;

  std::mutex mu_;
  std::vector<Range> written_;  // guarded by mu_: not yet flushed
  bool flushing_ = false;       // guarded by mu_: a flush is posted

  std::mutex recordMu_;  // held while the journal file is written or removed
  JournalRecord record_;  // guarded by recordMu_
  bool finished_ = false;  // guarded by recordMu_
  std::vector<Range> unflushed_;  // guarded by recordMu_: written, not yet flushed
  core::Clock::time_point lastFlush_;  // guarded by recordMu_
};

// Makes Begin refuse every journal from now on, so that downloads run as
// they would without them. Benchmarks only (a hook of the test build).
void DisableJournalsForTest();

// At start: removes the journals that are damaged, untouched for longer
// than keep, or whose file or data file is gone or replaced, with their data
// files. Returns how many it removed.
int CleanUpJournals(std::chrono::milliseconds keep);

}  // namespace quenta::download
