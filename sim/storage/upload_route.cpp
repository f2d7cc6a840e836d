// Writing upload parts: the checks of a part PUT (address, upload, index,
// size) before the part goes to the upload store.
#include <charconv>
#include <string>

#include "storage/error_document.h"
#include "storage/routes.h"
#include "storage/uploads.h"

namespace sim::storage {

namespace {

// Storage accepts no part below this size except the last of an upload.
constexpr std::uint64_t kMinPartSize = 5ull << 20;

std::optional<std::size_t> partIndex(const std::string& text) {
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string param(const server::Request& request, const char* name) {
  const auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

// Parts may be cut smaller than the planned part size (clients divide the
// file evenly over the addresses they were given) but never larger, and
// only the last may fall below the storage minimum.
std::optional<server::Response> checkSize(std::uint64_t size, std::size_t index, const store::UploadState& upload) {
  if (upload.partSize == 0) return std::nullopt;  // a state without a plan: nothing to hold parts to
  if (size > upload.partSize) {
    return ErrorResponse(400, "EntityTooLarge",
                         "Your proposed upload exceeds the maximum allowed size of " +
                             std::to_string(upload.partSize) + " bytes for a part.");
  }
  const bool last = index + 1 == upload.received.size();
  if (!last && size < std::min(kMinPartSize, upload.partSize)) {
    return ErrorResponse(400, "EntityTooSmall",
                         "Your proposed upload is smaller than the minimum allowed size of " +
                             std::to_string(std::min(kMinPartSize, upload.partSize)) + " bytes for a part.");
  }
  return std::nullopt;
}

server::Response writePart(const server::Request& request, Service& service, Uploads& uploads) {
  if (auto refusal = CheckAddress(request, service)) return *refusal;
  const std::string assetId = param(request, "assetId");
  const auto asset = service.store.FindAsset(assetId);
  if (!asset || !asset->upload || asset->upload->received.empty()) return NoSuchUpload();
  const store::UploadState& upload = *asset->upload;

  const auto index = partIndex(param(request, "partIndex"));
  if (!index || *index >= upload.received.size()) {
    return InvalidArgument("Part number must be an integer between 0 and " +
                           std::to_string(upload.received.size() - 1) + ", inclusive");
  }
  if (auto refusal = checkSize(request.body.size(), *index, upload)) return *refusal;

  const Uploads::Receipt receipt =
      uploads.Receive(assetId, *index, upload.received.size(), upload.assembled, request.body);
  switch (receipt.outcome) {
    case Uploads::Outcome::Stored:
    case Uploads::Outcome::Repeated: break;
    case Uploads::Outcome::Closed: return NoSuchUpload();
    case Uploads::Outcome::WriteFailed:
      return ErrorResponse(500, "InternalError", "We encountered an internal error. Please try again.");
  }
  server::Response r = server::Response::Empty(200);
  r.Set("ETag", receipt.etag);
  r.Set("x-amz-request-id", NewRequestId());
  return r;
}

}  // namespace

void RegisterUploadRoutes(server::Router& router, Service& service, std::shared_ptr<Uploads> uploads) {
  router.Add("PUT", "/storage/uploads/{assetId}/{partIndex}", "storage.put",
             [&service, uploads = std::move(uploads)](server::Request& request) {
               return writePart(request, service, *uploads);
             });
}

}  // namespace sim::storage
