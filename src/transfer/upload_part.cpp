// The upload part transfer: one PUT that streams a section of the local
// file, counted and paid for in the bandwidth pool as it is read, and the
// reading of storage's answer (an expired address is renewable only in the
// GraphQL upload flow).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/io.h"
#include "core/timer.h"
#include "core/timing.h"
#include "fileutil/root.h"
#include "net/server_context.h"
#include "net/storage_request.h"
#include "transfer/part_transfer.h"
#include "transfer/progress_read_writer.h"
#include "transfer/storage_check.h"

namespace quenta::transfer {

namespace {

// Reads [offset, offset+length) of a file by position, so nothing else
// about the descriptor matters. The descriptor is not owned.
class sectionReader final : public core::Reader {
 public:
  sectionReader(int fd, std::string path, int64_t offset, int64_t length)
      : fd_(fd), path_(std::move(path)), pos_(offset), end_(offset + length) {}

  core::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= end_) return core::Result<std::size_t>(core::ErrEOF);
    const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end_ - pos_));
    for (;;) {
      const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Result<std::size_t>(core::SysError("read", path_, errno));
      if (n == 0) return core::Result<std::size_t>(core::ErrEOF);  // the file is shorter than the part
      pos_ += n;
      return static_cast<std::size_t>(n);
    }
  }

 private:
  const int fd_;
  const std::string path_;
  int64_t pos_;
  const int64_t end_;
};

class uploadPart {
 public:
  uploadPart(net::HTTPClient& client, const FilePartPtr& part, BandwidthPool& pool, ProgressQueue& progress)
      : client_(client), part_(*part), pool_(pool), progress_(progress) {}
  ~uploadPart() {
    if (fd_ >= 0) ::close(fd_);
  }
  uploadPart(const uploadPart&) = delete;
  uploadPart& operator=(const uploadPart&) = delete;

  void run();

 private:
  PartProgress report(int64_t bytes, State state, core::Err err = nullptr) const {
    return NewPartProgress(part_, state, bytes, std::move(err));
  }
  // False when the queue is closed: nobody listens any more and the call ends.
  bool send(PartProgress p) {
    if (!progress_.Send(std::move(p))) queueClosed_ = true;
    return !queueClosed_;
  }
  void fail(int code, std::string desc, core::Err inner, bool fatal) {
    send(report(0, ErrorState, core::NewError(code, std::move(desc), std::move(inner), fatal)));
  }
  bool partCanceled() const { return part_.Context && part_.Context->Done(); }
  void onCounted(int64_t total);

  net::HTTPClient& client_;
  FilePart& part_;
  BandwidthPool& pool_;
  ProgressQueue& progress_;

  int fd_ = -1;
  core::CancelFunc endRequest_;
  std::shared_ptr<core::Timer> idle_;
  bool queueClosed_ = false;  // the sending thread only (the body is read on it)
};

// Called on the sending thread while the body is read.
void uploadPart::onCounted(int64_t total) {
  idle_->Reset(core::timing().partIdleTimeout);
  if (partCanceled()) return;
  // A closed queue ends the exchange: nobody would hear of its outcome.
  if (!send(report(total, UploadingState))) endRequest_();
}

void uploadPart::run() {
  const int64_t length = part_.Range.Length;
  if (partCanceled()) {
    send(report(0, CanceledState));
    return;
  }
  // The file planned, reached without following a link: one swapped in
  // after planning (for the file or a folder above it) is refused before a
  // byte is read.
  auto [file, openErr] = fileutil::OpenPlannedFile(part_.Root, part_.Entry, part_.Path, part_.Planned);
  if (openErr) {
    fail(kCodeFile, "Failed opening file.", openErr, true);
    return;
  }
  fd_ = file.Release();
  if (!send(report(0, StartedState))) return;

  auto [ctx, cancel] = core::WithCancel(part_.Context);
  endRequest_ = cancel;
  // Not a step of the exchange as such: without it a server that stops
  // reading would hold the part, its slot and its task for ever.
  idle_ = core::AfterFunc(core::timing().partIdleTimeout, [end = endRequest_] { end(); });
  auto section = std::make_shared<sectionReader>(fd_, part_.Path, part_.Range.Offset, length);
  auto counter = std::make_shared<progressReadWriter>(
      section, [this](int64_t total) { onCounted(total); }, core::Clock::now());
  std::shared_ptr<core::Reader> body = pool_.Register(ctx, counter);
  if (!body) body = counter;

  auto [req, reqErr] = net::CreateHTTPPUTRequest(ctx, part_.URL, body, length);
  if (reqErr) {
    idle_->Stop();
    endRequest_();
    fail(kCodeRequest, "Failed creating HTTP request.", reqErr, true);
    return;
  }
  req.header.Set("Content-Type", part_.MimeType);
  req.header.Set("x-amz-acl", "private");

  auto [resp, err] = client_.Do(req);
  idle_->Stop();
  endRequest_();
  if (queueClosed_) return;
  if (err) {
    fail(kCodeResponse, "Response Error.", err, false);
    return;
  }
  StorageCheck check = checkS3ResponseError(resp.status, resp.body);
  if (check.err) {
    bool fatal = check.fatal;
    if (core::Is(check.err, core::URLExpiredError)) {
      part_.HasExpiredURL = true;
      // Only the GraphQL upload flow can hand out new part addresses.
      fatal = !net::IsGraphQlServer(part_.Context);
    }
    fail(kCodeStorage, "Response Error.", check.err, fatal);
    return;
  }
  send(report(length, CompleteState));
}

}  // namespace

PartTransferFunc UploadFilePartWith(std::shared_ptr<net::HTTPClient> client) {
  return [client = std::move(client)](const FilePartPtr& part, CircuitBreaker& /*breaker: uploads never trip it*/,
                                      BandwidthPool& pool, ProgressQueue& progress) {
    uploadPart(*client, part, pool, progress).run();
  };
}

}  // namespace quenta::transfer
