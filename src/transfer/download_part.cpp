// The download part transfer: one ranged GET whose body is counted, paid
// for in the bandwidth pool and written into the local file at its place in
// the part's range, gathered in a small buffer into writes of the best size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/timer.h"
#include "core/timing.h"
#include "fileutil/root.h"
#include "net/storage_request.h"
#include "transfer/part_transfer.h"
#include "transfer/positioned_write.h"
#include "transfer/progress_read_writer.h"
#include "transfer/storage_check.h"

namespace quenta::transfer {

namespace {

// Error answers are small documents; a larger body is cut here (the check
// then fails to read it, which is what such an answer deserves).
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// The body arrives in pieces of 16 KiB; they are gathered into writes of
// WriteAt's largest size. Each write takes the file's write turn, so four
// parts writing every piece would mostly wait for each other.
constexpr std::size_t kGatherBytes = kWriteChunk;

// One download of one part; run() does the whole of it.
class downloadPart {
 public:
  downloadPart(net::HTTPClient& client, const FilePartPtr& part, CircuitBreaker& breaker, BandwidthPool& pool,
               ProgressQueue& progress)
      : client_(client), part_(*part), breaker_(breaker), pool_(pool), progress_(progress) {}

  void run();

 private:
  // A failure found inside a callback, reported once the exchange ended.
  struct Pending {
    int code = 0;
    std::string desc;
    core::Err inner;
    bool fatal = false;
  };

  core::Err onHead(const net::Response& head);
  core::Err onData(std::string_view piece);
  void onCounted(int64_t total);

  // A write of the local file that failed (op: "write" or "close").
  Pending writeFailure(const char* op, int errnum) const {
    return Pending{kCodeReadWrite, "Failed writing data to file.", core::SysError(op, part_.Path, errnum), false};
  }
  // With the sizes the storage answer gave.
  PartProgress report(int64_t bytes, State state) const {
    PartProgress p = NewPartProgress(part_, state, bytes);
    p.TotalBytes = sizes_.contentLength;
    p.TotalFileBytes = sizes_.totalLength;
    return p;
  }
  // False when the queue is closed: nobody listens any more and the call ends.
  bool send(PartProgress p) {
    if (!progress_.Send(std::move(p))) queueClosed_ = true;
    return !queueClosed_;
  }
  bool partCanceled() const { return part_.Context && part_.Context->Done(); }
  // A body longer than the part may be: failed like a short one, and retried.
  Pending overrun() const {
    return Pending{kCodeValidation, "Failed file-part validation.",
                   core::Errorf("storage sent more than the %d bytes expected", limit_), false};
  }
  // A failure record. The breaker hears of it first, so the manager's next
  // start (prompted by this report) already counts it; unless the part
  // itself was ended: a pause or cancel says nothing about storage.
  void fail(int code, std::string desc, core::Err inner, bool fatal) {
    if (!partCanceled()) breaker_.Fail();
    send(NewPartProgress(part_, ErrorState, 0, core::NewError(code, std::move(desc), std::move(inner), fatal)));
  }
  void fail(Pending p) { fail(p.code, std::move(p.desc), std::move(p.inner), p.fatal); }

  net::HTTPClient& client_;
  FilePart& part_;
  CircuitBreaker& breaker_;
  BandwidthPool& pool_;
  ProgressQueue& progress_;

  // The exchange's scope: a child of the part's, ended by the idle timer.
  core::Context requestCtx_;
  core::CancelFunc endRequest_;
  std::shared_ptr<core::Timer> idle_;
  std::shared_ptr<std::atomic<bool>> idleFired_ = std::make_shared<std::atomic<bool>>(false);

  // What the head said.
  bool headSeen_ = false;
  int status_ = 0;
  net::DerivedSizes sizes_;
  int64_t limit_ = 0;  // the most bytes the body may hold (0: no bound known)
  std::string errorBody_;

  // Writes what the buffer holds at the part's offset plus the bytes
  // written so far; 0 or the errno of the failure.
  int flush();

  // A success answer's body: counted, gathered, then written.
  std::unique_ptr<progressReadWriter> counter_;
  fileutil::FileHandle file_;
  std::unique_ptr<char[]> gather_;
  std::size_t gatherCap_ = 0;
  std::size_t gathered_ = 0;
  int64_t written_ = 0;   // bytes in the file
  int64_t received_ = 0;  // bytes in the file or the buffer

  std::optional<Pending> pending_;
  bool queueClosed_ = false;
};

core::Err downloadPart::onHead(const net::Response& head) {
  headSeen_ = true;
  status_ = head.status;
  if (status_ >= 400) return nullptr;  // the body is the error document

  sizes_ = net::DeriveSizes(head.header, part_.Range.Length);
  // A server that ignores the range sends the object from its first byte:
  // written at the part's offset, that would corrupt the file.
  if (part_.Range.Length > 0 && part_.Range.Offset > 0 && status_ != 206) {
    pending_ = Pending{kCodeValidation, "Failed file-part validation.",
                       core::Errorf("storage answered %d instead of the range %s", status_,
                                    part_.Range.ToRangeHeader()),
                       false};
    return pending_->inner;
  }
  // A part never takes more than its range (or, fetched whole, than the
  // announced length): a body that runs on past it is cut and the part
  // failed, so an answer that never ends costs no more memory than the part.
  limit_ = part_.Range.Length > 0 ? part_.Range.Length : sizes_.contentLength;
  if (part_.Range.Length > 0 && sizes_.contentLength > part_.Range.Length) {
    pending_ = overrun();
    return pending_->inner;
  }
  if (!send(report(0, StartedState))) return core::ErrClosedPipe;

  const auto timeout = core::timing().partIdleTimeout;
  idle_ = core::AfterFunc(timeout, [end = endRequest_, fired = idleFired_] {
    fired->store(true);
    end();
  });
  counter_ = std::make_unique<progressReadWriter>(
      nullptr, [this](int64_t total) { onCounted(total); }, core::Clock::now());

  // Created when missing (0660 less the umask). Below the part's root no
  // element of the way may be a symbolic link, so a folder swapped for a
  // link during the transfer is refused rather than written through.
  auto [opened, openErr] = fileutil::OpenRegularFile(part_.Root, part_.Entry, part_.Path, O_WRONLY | O_CREAT, 0660);
  if (openErr) {
    pending_ = Pending{kCodeFile, "Failed creating file.", openErr, true};
    return pending_->inner;
  }
  file_ = std::move(opened);
  // The part's blocks are taken before its bytes arrive: writing them back
  // to disk (a resumable download flushes its written parts every
  // journalFlushInterval) then allocates nothing while the file's other
  // parts are being written. Where the file system cannot, the writes
  // allocate as they go.
  if (part_.Range.Length > 0) {
    (void)::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, part_.Range.Offset, part_.Range.Length);
  }
  // No larger than the part: small files are many at once. Every byte is
  // written before it is read.
  gatherCap_ = limit_ > 0 ? std::min(kGatherBytes, static_cast<std::size_t>(limit_)) : kGatherBytes;
  gather_.reset(new char[gatherCap_]);
  return nullptr;
}

void downloadPart::onCounted(int64_t total) {
  idle_->Reset(core::timing().partIdleTimeout);
  if (!partCanceled()) send(report(total, DownloadingState));
}

core::Err downloadPart::onData(std::string_view piece) {
  if (status_ >= 400) {
    const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, errorBody_.size());
    errorBody_.append(piece.substr(0, room));
    return nullptr;
  }
  if (limit_ > 0 && received_ + static_cast<int64_t>(piece.size()) > limit_) {
    pending_ = overrun();
    return pending_->inner;
  }
  counter_->Write(piece);
  if (queueClosed_) return core::ErrClosedPipe;
  // Paid for before it is kept: a limited rate holds the exchange here, and
  // the sender waits for the receive window.
  if (core::Err err = pool_.Take(requestCtx_, piece.size())) return err;
  received_ += static_cast<int64_t>(piece.size());
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), gatherCap_ - gathered_);
    std::memcpy(gather_.get() + gathered_, piece.data(), n);
    gathered_ += n;
    piece.remove_prefix(n);
    if (gathered_ < gatherCap_) break;
    if (const int errnum = flush(); errnum != 0) {
      pending_ = writeFailure("write", errnum);
      return pending_->inner;
    }
  }
  return nullptr;
}

int downloadPart::flush() {
  if (gathered_ == 0) return 0;
  const int errnum = WriteAt(file_.get(), {gather_.get(), gathered_}, part_.Range.Offset + written_);
  if (errnum == 0) written_ += static_cast<int64_t>(gathered_);
  gathered_ = 0;
  return errnum;
}

void downloadPart::run() {
  auto [ctx, cancel] = core::WithCancel(part_.Context);
  requestCtx_ = ctx;
  endRequest_ = cancel;

  auto [req, reqErr] = net::CreateHTTPGetRequest(requestCtx_, part_.URL, part_.Range);
  if (reqErr) {
    fail(kCodeRequest, "Failed creating HTTP request.", reqErr, true);
    endRequest_();
    return;
  }
  auto [head, err] = client_.Stream(
      req, [this](const net::Response& h) { return onHead(h); }, [this](std::string_view p) { return onData(p); });
  if (idle_) idle_->Stop();
  endRequest_();
  if (queueClosed_) return;

  if (pending_) {
    fail(std::move(*pending_));
    return;
  }
  if (!headSeen_) {
    fail(kCodeResponse, "Response Error.", err, false);
    return;
  }
  if (status_ >= 400) {
    // Every status from 400 on is an error of the check.
    StorageCheck check = checkS3ResponseError(status_, errorBody_);
    if (core::Is(check.err, core::URLExpiredError)) part_.HasExpiredURL = true;
    fail(kCodeStorage, "Response Error.", check.err, check.fatal);
    return;
  }
  if (err) {
    if (idleFired_->load()) {
      err = core::Errorf("no data for %v: %w", core::Duration(core::timing().partIdleTimeout), err);
    }
    file_.Close();
    fail(kCodeReadWrite, "Failed reading data from response.", err, false);
    return;
  }

  const int writeErr = flush();
  const int closeErr = file_.Close();
  if (writeErr != 0 || closeErr != 0) {
    fail(writeErr != 0 ? writeFailure("write", writeErr) : writeFailure("close", closeErr));
    return;
  }

  const int64_t counted = counter_ ? counter_->TotalBytes() : 0;
  if (!part_.SkipDownloadValidation && counted != sizes_.contentLength) {
    fail(kCodeValidation, "Failed file-part validation.",
         core::Errorf("Downloaded bytes: %d | expected bytes: %d", counted, sizes_.contentLength), false);
    return;
  }
  breaker_.Success();
  send(report(counted, CompleteState));
}

}  // namespace

PartTransferFunc DownloadFilePartWith(std::shared_ptr<net::HTTPClient> client) {
  return [client = std::move(client)](const FilePartPtr& part, CircuitBreaker& breaker, BandwidthPool& pool,
                                      ProgressQueue& progress) {
    downloadPart(*client, part, breaker, pool, progress).run();
  };
}

}  // namespace quenta::transfer
