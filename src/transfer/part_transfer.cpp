// The process's two storage clients (one per direction, built once with the
// proxy lookup, so every part of a direction shares its kept-alive
// connections) and the part transfers bound to them.
#include "transfer/part_transfer.h"

#include "net/http_client.h"
#include "proxy/manager.h"

namespace quenta::transfer {

namespace {

// Large receive pieces: a storage body arrives in far fewer calls, which
// halves the CPU a download costs.
constexpr long kStorageReceiveBuffer = 512 * 1024;
// Answers read whole (an upload part's) are empty or small documents; one
// that runs on past this is cut and its part failed.
constexpr std::size_t kMaxReplyBody = 1024 * 1024;

std::shared_ptr<net::HTTPClient> storageClient() {
  return net::CreateHTTPClient(proxy::FindProxyForURL, net::HTTPClientOptions{.receiveBufferSize = kStorageReceiveBuffer, .maxBodyBytes = kMaxReplyBody});
}

}  // namespace

std::shared_ptr<net::HTTPClient> DownloadClient() {
  static const std::shared_ptr<net::HTTPClient> client = storageClient();
  return client;
}

std::shared_ptr<net::HTTPClient> UploadClient() {
  static const std::shared_ptr<net::HTTPClient> client = storageClient();
  return client;
}

void DownloadFilePart(const FilePartPtr& part, CircuitBreaker& breaker, BandwidthPool& pool, ProgressQueue& progress) {
  static const PartTransferFunc transfer = DownloadFilePartWith(DownloadClient());
  transfer(part, breaker, pool, progress);
}

void UploadFilePart(const FilePartPtr& part, CircuitBreaker& breaker, BandwidthPool& pool, ProgressQueue& progress) {
  static const PartTransferFunc transfer = UploadFilePartWith(UploadClient());
  transfer(part, breaker, pool, progress);
}

}  // namespace quenta::transfer
