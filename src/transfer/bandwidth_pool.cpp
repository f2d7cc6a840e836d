// The bandwidth pool: one booking schedule shared by every stream, the wait
// for a booking (early end with the caller's scope), rebooking at a new
// rate, and the reader that pays for each chunk it hands on.
#include "transfer/bandwidth_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quenta::transfer {

using core::Clock;

namespace {

// A single booking never reaches further than this, so that the schedule's
// arithmetic stays far from the clock's limits whatever the rate.
constexpr double kLongestBookingSeconds = 1e6;

// How long n bytes take at rate bytes per second (rate > 0).
Clock::duration timeFor(double n, int64_t rate) {
  const double seconds = std::min(n / static_cast<double>(rate), kLongestBookingSeconds);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The bytes that rate pays for in d.
double bytesIn(Clock::duration d, int64_t rate) {
  return std::chrono::duration<double>(d).count() * static_cast<double>(rate);
}

}  // namespace

// A registered stream: every chunk read from body is paid for with Take
// before it is handed on. Counted in the pool's streams while it lives.
class pooledReader final : public core::Reader {
 public:
  pooledReader(BandwidthPool& pool, std::shared_ptr<BandwidthPool> keep, core::Context ctx,
               std::shared_ptr<core::Reader> body)
      : pool_(pool), keep_(std::move(keep)), ctx_(std::move(ctx)), body_(std::move(body)) {
    pool_.registerStream(1);
  }
  ~pooledReader() override { pool_.registerStream(-1); }
  pooledReader(const pooledReader&) = delete;
  pooledReader& operator=(const pooledReader&) = delete;

  core::Result<std::size_t> Read(std::span<char> buf) override {
    auto got = body_->Read(buf);
    if (got.value > 0) {
      if (core::Err err = pool_.Take(ctx_, got.value)) return err;
    }
    return got;
  }

 private:
  BandwidthPool& pool_;
  const std::shared_ptr<BandwidthPool> keep_;  // keeps a shared pool alive; null for one the caller owns
  const core::Context ctx_;
  const std::shared_ptr<core::Reader> body_;
};

void BandwidthPool::SetRate(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) bytesPerSecond = kUnlimited;
  std::lock_guard g(mu_);
  rate_ = bytesPerSecond;
  ++generation_;
  // Waiting streams rebook what they have not paid for yet, from now.
  next_ = Clock::time_point{};
  cv_.notify_all();
}

int64_t BandwidthPool::Rate() const {
  std::lock_guard g(mu_);
  return rate_;
}

core::Err BandwidthPool::Take(const core::Context& ctx, std::size_t n) {
  if (n == 0) return ctx && ctx->Done() ? ctx->Error() : nullptr;
  {
    std::lock_guard g(mu_);
    if (rate_ == kUnlimited) return nullptr;
  }
  core::CancelWake wake(ctx, mu_, cv_);

  std::unique_lock lk(mu_);
  double unpaid = static_cast<double>(n);
  while (rate_ != kUnlimited) {
    if (ctx && ctx->Done()) return ctx->Error();
    const int64_t rate = rate_;
    const uint64_t generation = generation_;
    const Clock::time_point start = std::max(Clock::now(), next_);
    const Clock::time_point end = start + timeFor(unpaid, rate);
    next_ = end;
    cv_.wait_until(lk, end, [&] { return generation_ != generation || (ctx && ctx->Done()); });
    const Clock::time_point now = Clock::now();
    if (generation_ == generation) {
      if (now >= end) return nullptr;
      // The scope ended: the part of the booking not yet used is handed back
      // when nothing was booked behind it.
      if (next_ == end) next_ = std::max(start, now);
      return ctx->Error();
    }
    // The rate changed: what this booking paid for so far stays paid.
    if (now > start) unpaid -= bytesIn(now - start, rate);
    if (unpaid < 1) return nullptr;
  }
  return nullptr;
}

std::shared_ptr<core::Reader> BandwidthPool::Register(const core::Context& ctx, std::shared_ptr<core::Reader> body) {
  if (!body) return body;
  return std::make_shared<pooledReader>(*this, weak_from_this().lock(), ctx, std::move(body));
}

int64_t BandwidthPool::Streams() const {
  std::lock_guard g(mu_);
  return streams_;
}

void BandwidthPool::registerStream(int delta) {
  std::lock_guard g(mu_);
  streams_ += delta;
}

}  // namespace quenta::transfer
