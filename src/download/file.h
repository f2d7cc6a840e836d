// The download file: a transfer file that knows its address, its chosen
// resolution and its xxHash; it cuts itself into ranged parts (leaving out
// those a resumed download already has), reads their reports, records
// written parts in its journal, moves its data file to its final name once
// every part is there, verifies the finished file and renews an expired
// address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/asset.h"
#include "core/error.h"
#include "core/result.h"
#include "download/journal.h"
#include "fileutil/root.h"
#include "net/storage_request.h"
#include "transfer/file.h"
#include "transfer/file_part.h"
#include "transfer/progress.h"

namespace quenta::apiclient {
class KorvidClient;
}

namespace quenta::download {

// Parts are this long, unless a file would need more than kMaxParts of them.
inline constexpr int64_t kPartSize = 20 * 1024 * 1024;
inline constexpr int64_t kMaxParts = 1000;

// How a file of size bytes fetched in ranges is cut: every part partSize
// bytes but the last; count parts (one for an empty file).
struct PartLayout {
  int64_t partSize = kPartSize;
  int64_t count = 1;
};
PartLayout partLayoutFor(int64_t size);

// Every operation of the transfer file is the download file's, unchanged.
class File : public transfer::File {
 public:
  // A pending file (use NewFile). isProxy: resolution is not the original.
  // root: the destination the file is written below (path lies inside it);
  // null: path is opened as it is, its last element not followed.
  File(std::string id, std::string jobID, std::string name, std::string path, int64_t size, std::string url,
       std::string hash, bool watermarked, api::ProxyResolution chosen, fileutil::RootPtr root = nullptr);

  // The presigned address of the bytes, shared by every part; replaced by a
  // renewal.
  std::string URL() const;

  // The expected xxHash (16 hexadecimal digits); empty for proxies and when
  // the service gave none.
  const std::string xxHash;
  // The bytes are a rendition made for this user (session or forensic
  // watermark): their size is not known in advance.
  const bool isWatermarked;
  // The chosen resolution is not the original.
  const bool isProxy;
  // The resolution actually chosen ("h264_360" when "lowest" was asked).
  const api::ProxyResolution resolution;

  // The hidden file the parts are written into, beside Path() (see
  // DataFileName), and its entry below the destination.
  const std::string& DataPath() const { return dataPath_; }
  const std::string& DataEntry() const { return dataEntry_; }

  // The journal this download would keep: for an original fetched in
  // ranges, of known size and in more than one part (data: not yet known);
  // none for any other file.
  std::optional<JournalRecord> journalRecord() const;
  // The journal that records the parts written; one taken by Resume makes
  // initParts leave out the parts it has. Before the file joins its job.
  void useJournal(JournalPtr journal);
  // The bytes already present from a resumed journal (0 without one).
  int64_t resumedBytes() const;
  // The data file made for this download (see createDataFile): a failed
  // download without a journal removes it, when it is still that file.
  void setDataIdentity(fileutil::FileID id);
  // Failed for good: a data file that no journal can resume goes.
  void SetFailed(core::Err err) override;
  // Removes the data file unless a journal keeps it for a resume (or it
  // became the final file, or another download's file stands there now).
  void discardUnresumableData();

  // The parts of an attempt, in index order, with a progress record
  // registered for each: complete for the parts a resumed journal has (they
  // are not returned), pending for the others. The file must have joined
  // its job (have a scope). One part fetching the whole object for proxies
  // and watermarked files; one part of offset 0 and length 1 when the size
  // is unknown.
  std::vector<transfer::FilePartPtr> initParts();
  // A part's bytes are written: recorded in the journal (in the background).
  void partWritten(const transfer::FilePart& part);
  // Every part is written: the data file replaces the placeholder at the
  // final name and the journal is removed. Refused, keeping both for a later
  // resume, when some part did not end complete. Error: "The download of %s
  // is incomplete", or "Error moving the downloaded data to '%s'".
  core::Err commit();
  // Part index of the file cut in pieces of partSize: its offset, and its
  // length, the last one shorter, never below 1.
  net::ByteRange calculatePartByteRange(int64_t partSize, int64_t index) const;
  // A part report: stored as the part's progress; a started part corrects
  // the size from the storage answer; an ended part is counted, and the last
  // one leaves the file in CompleteState.
  void handleProgress(const transfer::PartProgress& progress);
  // Checks the local file, read below the destination like the parts wrote
  // it: size first, then the xxHash. The computed hash, or empty when none
  // was compared. VerifiedState after a matching hash, VerificationSkipped
  // for a proxy without one.
  core::Result<std::string> verify();

  // A fresh address for part after storage said its address expired. The
  // first part to ask reads the asset again; the others find the address
  // already replaced.
  core::Err RenewPartURL(transfer::FilePart& part, apiclient::KorvidClient* client) override;

 private:
  const fileutil::RootPtr root_;
  const std::string entry_;  // the path below root_
  const std::string dataPath_;
  const std::string dataEntry_;  // dataPath_ below root_
  std::string url_;  // guarded by mutex_
  JournalPtr journal_;  // guarded by mutex_
  std::vector<bool> present_;  // guarded by mutex_: the parts initParts leaves out, once
  std::optional<fileutil::FileID> dataID_;  // guarded by mutex_
};

using FilePtr = std::shared_ptr<File>;

// The address to fetch for a requested resolution and the resolution it
// really is. Without a video proxy on the asset, every request but the
// model conversion falls back to the original.
core::Result<api::Asset::URL> getDownloadURL(const api::Asset& asset, std::string_view requested);

// The download file of asset at path (inside root, the destination the job
// holds) for job jobID. The size comes from the asset, else from the storage
// (a probe of the address); 0 when neither knows it. A failure to choose an
// address is "❗️ %v" around its cause.
core::Result<FilePtr> NewFile(const api::Asset& asset, std::string_view requested, const std::string& path,
                              const std::string& jobID, const fileutil::RootPtr& root);

}  // namespace quenta::download
