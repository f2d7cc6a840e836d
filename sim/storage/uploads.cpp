// Upload parts on disk, their assembly into one file and the delayed
// checksum. Parts live at <upload dir>/<asset id>/<index>.part until the
// upload is put together into <upload dir>/<asset id>.bin.
#include "storage/uploads.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "store/file_io.h"

namespace sim::storage {

namespace fs = std::filesystem;

namespace {

// Checksum pauses may be changed while one is pending; the worker looks at
// the setting again at least this often.
constexpr std::chrono::milliseconds kRecheck{50};
constexpr std::size_t kCopyChunk = 1 << 20;

using store::Fd;
using store::WriteAll;

// Appends the whole of `from` to `to`; the kernel copies when it can.
// Returns the bytes copied, or -1.
std::int64_t appendFile(int to, int from) {
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk * 64, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) return total;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    break;  // not supported between these files: copy through memory
  }
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (!WriteAll(to, buf.data(), static_cast<std::size_t>(n))) return -1;
    total += n;
  }
}

std::string quotedDigest(std::uint64_t digest) {
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(digest));
  return text;
}

std::string tempSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  return ".tmp-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

Uploads::Uploads(Service& service) : service_(service), worker_([this] { run(); }) {}

Uploads::~Uploads() { Stop(); }

void Uploads::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::call_once(joined_, [this] {
    if (worker_.joinable()) worker_.join();
  });
}

Uploads::Receipt Uploads::Receive(const std::string& assetId, std::size_t index, std::size_t count,
                                  bool assembled, const std::string& body) {
  const Part part{body.size(), XXH64(body.data(), body.size(), 0)};
  {
    std::lock_guard lock(mu_);
    Upload& upload = uploads_[assetId];
    if (upload.parts.size() != count) upload.parts.resize(count);
    if (assembled && upload.stage == Stage::Receiving && std::none_of(upload.parts.begin(), upload.parts.end(),
                                                                      [](const auto& p) { return p.has_value(); })) {
      upload.stage = Stage::Closed;  // put together before this process knew it
    }
    if (upload.stage != Stage::Receiving) return answerClosed(upload, index, part);
  }
  if (!storePart(assetId, index, body, part)) {
    std::lock_guard lock(mu_);
    const Upload& upload = uploads_[assetId];
    if (upload.stage != Stage::Receiving) return answerClosed(upload, index, part);
    return Receipt{Outcome::WriteFailed, {}};
  }

  if (!recordArrival(assetId, index)) return Receipt{Outcome::Closed, {}};
  return Receipt{Outcome::Stored, quotedDigest(part.digest)};
}

// Tells the store the part arrived and, with the last part, queues the
// assembly. False when the asset is gone.
bool Uploads::recordArrival(const std::string& assetId, std::size_t index) {
  const bool known = service_.store.Update(
      assetId,
      [index](store::Asset& a) {
        if (a.upload && index < a.upload->received.size()) a.upload->received[index] = true;
      },
      store::AssetEvent::Updated);
  if (!known) {
    close(assetId);
    return false;
  }
  std::lock_guard lock(mu_);
  Upload& upload = uploads_[assetId];
  const bool complete =
      std::all_of(upload.parts.begin(), upload.parts.end(), [](const auto& p) { return p.has_value(); });
  if (upload.stage == Stage::Receiving && complete) {
    upload.stage = Stage::Assembling;
    toAssemble_.push_back(assetId);
    wake_.notify_all();
  }
  return true;
}

Uploads::Receipt Uploads::answerClosed(const Upload& upload, std::size_t index, const Part& part) const {
  // A client that lost the answer to a part sends it again: the same bytes
  // get the same answer, anything else finds the upload closed.
  if (index < upload.parts.size() && upload.parts[index] && upload.parts[index]->size == part.size &&
      upload.parts[index]->digest == part.digest) {
    return Receipt{Outcome::Repeated, quotedDigest(part.digest)};
  }
  return Receipt{Outcome::Closed, {}};
}

// Writes the part under a temporary name and renames it into place, so a
// part sent twice replaces the earlier copy whole. Records the part when it
// is in place; false when it could not be written or the upload closed.
bool Uploads::storePart(const std::string& assetId, std::size_t index, const std::string& body, Part part) {
  std::error_code ec;
  fs::create_directories(partDir(assetId), ec);
  const std::string path = partPath(assetId, index);
  const std::string tmp = path + tempSuffix();
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    if (!WriteAll(fd.get(), body.data(), body.size()) || !fd.Close()) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  std::lock_guard lock(mu_);
  Upload& upload = uploads_[assetId];
  if (upload.stage != Stage::Receiving || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  upload.parts[index] = part;
  return true;
}

void Uploads::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (runDueJob(lock)) continue;
    if (toHash_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !toAssemble_.empty() || !toHash_.empty(); });
    } else {
      wake_.wait_until(lock, nextWake());
    }
  }
}

bool Uploads::runDueJob(std::unique_lock<std::mutex>& lock) {
  if (!toAssemble_.empty()) {
    const std::string id = toAssemble_.front();
    toAssemble_.pop_front();
    lock.unlock();
    assemble(id);
    lock.lock();
    return true;
  }
  const auto delay = std::chrono::milliseconds(std::max<std::int64_t>(service_.settings.hashDelayMs.load(), 0));
  const auto now = std::chrono::steady_clock::now();
  // Every upload waits the same pause, so the oldest is due first.
  if (!toHash_.empty() && toHash_.front().assembledAt + delay <= now) {
    const std::string id = toHash_.front().assetId;
    toHash_.pop_front();
    lock.unlock();
    hash(id);
    lock.lock();
    return true;
  }
  return false;
}

Uploads::SteadyTime Uploads::nextWake() const {
  const auto delay = std::chrono::milliseconds(std::max<std::int64_t>(service_.settings.hashDelayMs.load(), 0));
  return std::min(toHash_.front().assembledAt + delay, std::chrono::steady_clock::now() + kRecheck);
}

void Uploads::assemble(const std::string& assetId) {
  const auto asset = service_.store.FindAsset(assetId);
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    count = uploads_[assetId].parts.size();
  }
  if (!asset || !asset->upload) {
    close(assetId);
    return;
  }

  const std::string out = assembledPath(assetId);
  const std::string tmp = out + tempSuffix();
  std::int64_t total = 0;
  bool ok = true;
  {
    Fd to(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ok = to.get() >= 0;
    for (std::size_t i = 0; ok && i < count && !stopping_; ++i) {
      Fd from(::open(partPath(assetId, i).c_str(), O_RDONLY | O_CLOEXEC));
      const std::int64_t n = from.get() < 0 ? -1 : appendFile(to.get(), from.get());
      ok = n >= 0;
      total += std::max<std::int64_t>(n, 0);
    }
    ok = ok && !stopping_ && to.Close() && std::rename(tmp.c_str(), out.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    if (!stopping_) fail(assetId);
    return;
  }
  std::error_code ec;
  fs::remove_all(partDir(assetId), ec);

  // The declared size is what the client promised; parts that add up to
  // anything else make a failed upload.
  if (total != asset->filesize) {
    ::unlink(out.c_str());
    fail(assetId);
    return;
  }
  const bool known = service_.store.Update(
      assetId,
      [](store::Asset& a) {
        if (a.upload) a.upload->assembled = true;
        a.status = "uploaded";
        a.uploadCompletedAt = store::Clock::now();
      },
      store::AssetEvent::Updated);
  std::lock_guard lock(mu_);
  uploads_[assetId].stage = Stage::Closed;
  if (!known) {
    ::unlink(out.c_str());
    return;
  }
  toHash_.push_back(PendingHash{assetId, std::chrono::steady_clock::now()});
}

void Uploads::hash(const std::string& assetId) {
  const std::string path = assembledPath(assetId);
  const std::string digest = store::FileXXHash(path);
  if (stopping_) return;
  if (digest.empty()) {
    fail(assetId);
    return;
  }
  store::BlobRef blob = service_.store.Content().Adopt(path, digest);
  service_.store.Update(
      assetId,
      [&](store::Asset& a) {
        a.xxHash = digest;
        a.original = blob;
      },
      store::AssetEvent::UploadCompleted);
}

void Uploads::Discard(const std::string& assetId) {
  {
    std::lock_guard lock(mu_);
    if (!uploads_.contains(assetId)) return;  // nothing was sent for it
  }
  close(assetId);
}

// The upload takes no more parts; the parts on disk go.
void Uploads::close(const std::string& assetId) {
  {
    std::lock_guard lock(mu_);
    uploads_[assetId].stage = Stage::Closed;
  }
  std::error_code ec;
  fs::remove_all(partDir(assetId), ec);
}

void Uploads::fail(const std::string& assetId) {
  close(assetId);
  service_.store.Update(
      assetId,
      [](store::Asset& a) {
        if (a.upload) a.upload->assembled = true;
        a.uploadFailedAt = store::Clock::now();
      },
      store::AssetEvent::Updated);
}

std::string Uploads::partDir(const std::string& assetId) const {
  return service_.store.Content().UploadDir() + "/" + assetId;
}

std::string Uploads::partPath(const std::string& assetId, std::size_t index) const {
  return partDir(assetId) + "/" + std::to_string(index) + ".part";
}

std::string Uploads::assembledPath(const std::string& assetId) const {
  return service_.store.Content().UploadDir() + "/" + assetId + ".bin";
}

}  // namespace sim::storage
