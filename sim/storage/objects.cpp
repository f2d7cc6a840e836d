// Reading stored objects: the whole object or one byte range, sent from its
// file on disk, and the storage errors of an object read.
#include <string>

#include "storage/byte_range.h"
#include "storage/error_document.h"
#include "storage/presign.h"
#include "storage/routes.h"

namespace sim::storage {

namespace {

server::Response unsatisfiable(std::uint64_t size) {
  server::Response r = ErrorResponse(416, "InvalidRange", "The requested range is not satisfiable");
  r.Set("Content-Range", "bytes */" + std::to_string(size));
  return r;
}

// HEAD shares this: the server sends the head of the answer alone, with the
// length the body would have had.
server::Response readObject(const server::Request& request, const Service& service) {
  if (auto refusal = CheckAddress(request, service)) return *refusal;
  const auto key = request.params.find("key");
  const store::BlobRef blob =
      key == request.params.end() ? nullptr : service.store.Content().Find(key->second);
  if (!blob) return NoSuchKey();

  const ByteRange range = ResolveRange(request.Header("Range"), blob->size);
  if (range.kind == ByteRange::Kind::Unsatisfiable) return unsatisfiable(blob->size);

  server::Response r;
  r.Set("Content-Type", "application/octet-stream");
  r.Set("Accept-Ranges", "bytes");
  if (!blob->xxHash.empty()) r.Set("ETag", "\"" + blob->xxHash + "\"");
  r.Set("x-amz-request-id", NewRequestId());
  server::FileBody file{blob->path, 0, blob->size};
  if (range.kind == ByteRange::Kind::Partial) {
    r.status = 206;
    r.Set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                               std::to_string(blob->size));
    file.offset = range.first;
    file.length = range.Length();
  }
  r.file = std::move(file);
  return r;
}

}  // namespace

std::optional<server::Response> CheckAddress(const server::Request& request, const Service& service) {
  switch (service.presigner.Verify(request)) {
    case Presigner::Check::Valid: return std::nullopt;
    case Presigner::Check::Expired: return RequestExpired();
    case Presigner::Check::BadSignature: break;
  }
  return SignatureDoesNotMatch();
}

void RegisterObjectRoutes(server::Router& router, Service& service) {
  router.Add("GET", "/storage/objects/{key}", "storage.get",
             [&service](server::Request& request) { return readObject(request, service); });
  router.Add("HEAD", "/storage/objects/{key}", "storage.head",
             [&service](server::Request& request) { return readObject(request, service); });
}

}  // namespace sim::storage
