// Part transfers: move one FilePart with one HTTP request (a ranged GET into
// the local file, or a PUT of a file section) and report its course as
// PartProgress records on the manager's progress queue.
#pragma once

#include <functional>
#include <memory>

#include "core/chan.h"
#include "net/http.h"
#include "transfer/bandwidth_pool.h"
#include "transfer/circuit_breaker.h"
#include "transfer/file_part.h"
#include "transfer/progress.h"

namespace quenta::transfer {

using ProgressQueue = core::Chan<PartProgress>;
using ProgressQueuePtr = std::shared_ptr<ProgressQueue>;

// The shape of both part transfers: they own the part until its final
// report (CompleteState, ErrorState or CanceledState) and return nothing.
using PartTransferFunc =
    std::function<void(const FilePartPtr& part, CircuitBreaker& breaker, BandwidthPool& pool, ProgressQueue& progress)>;

// Failure codes of a part transfer (the core::Error record's Code).
inline constexpr int kCodeFile = 100;        // the local file cannot be opened
inline constexpr int kCodeRequest = 101;     // the request cannot be built
inline constexpr int kCodeResponse = 102;    // transport failure
inline constexpr int kCodeStorage = 103;     // storage answered an error
inline constexpr int kCodeReadWrite = 104;   // reading the body or writing the file failed
inline constexpr int kCodeValidation = 105;  // the byte count differs

// The process's two storage clients, built once with the proxy lookup.
std::shared_ptr<net::HTTPClient> DownloadClient();
std::shared_ptr<net::HTTPClient> UploadClient();

// GET of the part's range into the local file at the same offset. Every
// failure and every success is told to the breaker.
void DownloadFilePart(const FilePartPtr& part, CircuitBreaker& breaker, BandwidthPool& pool, ProgressQueue& progress);
// PUT of the part's section of the local file. Never tells the breaker.
void UploadFilePart(const FilePartPtr& part, CircuitBreaker& breaker, BandwidthPool& pool, ProgressQueue& progress);

// The same with a client of the caller's (tests, benchmarks).
PartTransferFunc DownloadFilePartWith(std::shared_ptr<net::HTTPClient> client);
PartTransferFunc UploadFilePartWith(std::shared_ptr<net::HTTPClient> client);

}  // namespace quenta::transfer
