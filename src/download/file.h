// The download file: a transfer file that knows its address, its chosen
// resolution and its xxHash; it cuts itself into ranged parts, reads their
// reports, verifies the finished file and renews an expired address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/asset.h"
#include "core/error.h"
#include "core/result.h"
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

  // The parts of an attempt, in index order, with a pending progress record
  // registered for each. The file must have joined its job (have a scope).
  // One part fetching the whole object for proxies and watermarked files;
  // one part of offset 0 and length 1 when the size is unknown.
  std::vector<transfer::FilePartPtr> initParts();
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
  std::string url_;  // guarded by mutex_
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
