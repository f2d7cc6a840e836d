// The token bucket, the rate limiter's reactions to 429 answers with their
// restore timers and monitor, and the "retry-after" reader.
#include "net/rate_limiter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timer.h"
#include "core/timing.h"

namespace quenta::net {

using core::Clock;
using core::Duration;

namespace {

// d seconds as a duration, saturating; infinite for the infinite count.
Duration secondsToDuration(double s) {
  constexpr double kMaxSeconds = 9.2e9;  // just below what int64 nanoseconds hold
  if (!(s < kMaxSeconds)) return Duration::max();
  if (s <= -kMaxSeconds) return Duration::min();
  return Duration(static_cast<int64_t>(s * 1e9));
}

double durationToSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// t + d without running past the clock's ends.
TokenBucket::TimePoint addSaturated(TokenBucket::TimePoint t, Duration d) {
  const auto dd = std::chrono::duration_cast<Clock::duration>(d);
  if (dd > Clock::duration::zero() && t > TokenBucket::TimePoint::max() - dd) return TokenBucket::TimePoint::max();
  return t + dd;
}

}  // namespace

// ---- TokenBucket ----

Duration TokenBucket::Reservation::DelayFrom(TimePoint now) const {
  if (timeToAct <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(timeToAct - now);
}

TokenBucket::TokenBucket(double rate, int burst, TimePoint now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now), lastEvent_(now) {}

double TokenBucket::Tokens(TimePoint now) const {
  if (rate_ == kInf) return burst_;
  double tokens = tokens_;
  if (now > last_ && rate_ > 0) tokens += rate_ * durationToSeconds(now - last_);
  return std::min(tokens, static_cast<double>(burst_));
}

TokenBucket::Reservation TokenBucket::Reserve(TimePoint now) {
  Reservation r;
  r.rate = rate_;
  if (rate_ == kInf) {
    r.ok = true;
    r.timeToAct = now;
    return r;
  }
  if (burst_ < 1) return r;  // one token never fits
  const double tokens = Tokens(now) - 1;
  Duration wait = Duration::zero();
  if (tokens < 0) {
    if (rate_ <= 0) return r;  // nothing ever accrues
    wait = secondsToDuration(-tokens / rate_);
  }
  r.ok = true;
  r.tokens = 1;
  r.timeToAct = addSaturated(now, wait);
  tokens_ = tokens;
  last_ = std::max(now, last_);
  lastEvent_ = r.timeToAct;
  return r;
}

void TokenBucket::Cancel(const Reservation& r, TimePoint now) {
  if (!r.ok || r.tokens == 0 || r.rate == kInf || r.timeToAct < now) return;
  // Reservations made after r count on its token from its time onwards: give
  // back only what they do not use.
  double restore = r.tokens;
  if (lastEvent_ > r.timeToAct && r.rate > 0) restore -= r.rate * durationToSeconds(lastEvent_ - r.timeToAct);
  if (restore <= 0) return;
  tokens_ = std::min(Tokens(now) + restore, static_cast<double>(burst_));
  last_ = std::max(now, last_);
  if (r.timeToAct == lastEvent_ && r.rate > 0) {
    // The event before r, where the next reservation may start again.
    const TimePoint previous = r.timeToAct - std::chrono::duration_cast<Clock::duration>(
                                                  secondsToDuration(r.tokens / r.rate));
    if (previous >= now) lastEvent_ = previous;
  }
}

void TokenBucket::SetRate(double rate, TimePoint now) {
  tokens_ = Tokens(now);
  last_ = std::max(now, last_);
  rate_ = rate;
}

void TokenBucket::SetBurst(int burst, TimePoint now) {
  tokens_ = Tokens(now);
  last_ = std::max(now, last_);
  burst_ = burst;
}

// ---- RateLimiter ----

struct RateLimiter::State {
  State(double rate, int burst) : bucket(rate, burst, Clock::now()) {}

  std::mutex mu;
  TokenBucket bucket;  // guarded by mu
  // Pending restore timers by arming number; a timer removes itself when it
  // fires. Guarded by mu.
  std::map<uint64_t, std::shared_ptr<core::Timer>> restores;
  uint64_t restoreSeq = 0;  // guarded by mu
  bool closed = false;      // guarded by mu: the limiter is gone
};

RateLimiter::RateLimiter(double limit, int burst, double backoff)
    : limit_(limit), burst_(burst), backoff_(backoff), state_(std::make_shared<State>(limit, burst)) {}

RateLimiter::~RateLimiter() {
  if (stopMonitor_) stopMonitor_();
  std::map<uint64_t, std::shared_ptr<core::Timer>> restores;
  {
    std::lock_guard g(state_->mu);
    state_->closed = true;
    restores.swap(state_->restores);
  }
  for (auto& [id, timer] : restores) timer->Stop();
}

std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterSettings& settings) {
  const double limit = settings.Limit > 0 ? settings.Limit : TokenBucket::kInf;
  const int burst = std::max(settings.Burst, 1);
  std::shared_ptr<RateLimiter> l(new RateLimiter(limit, burst, settings.Backoff));

  auto [ctx, cancel] = core::WithCancel(core::Background());
  l->stopMonitor_ = cancel;
  std::weak_ptr<RateLimiter::State> weak = l->state_;
  core::Every(ctx, core::timing().rateMonitor, [weak, limit] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard g(s->mu);
    // A paused limiter (bucket 0) is left to its restore timer. (At the
    // infinite limit the difference is not a number and compares false.)
    if (s->bucket.Burst() > 0 && std::abs(s->bucket.Rate() - limit) > 1e-9) {
      s->bucket.SetRate(limit, Clock::now());
    }
  });
  return l;
}

core::Err RateLimiter::Wait(const core::Context& ctx) {
  const core::Context& c = ctx ? ctx : core::Background();
  for (;;) {
    if (core::Err err = c->Error()) return err;
    TokenBucket::Reservation r;
    Clock::time_point now;
    {
      std::lock_guard g(state_->mu);
      now = Clock::now();
      r = state_->bucket.Reserve(now);
      // A refused reservation took nothing; cancelling it gives nothing back
      // but keeps the bucket's books plain.
      if (!r.ok) state_->bucket.Cancel(r, now);
    }
    if (!r.ok) {
      // Paused: poll until the restore timer brings the rate back.
      if (!core::SleepFor(c, core::timing().rateLimitPoll)) return c->Error();
      continue;
    }
    const Duration delay = r.DelayFrom(now);
    if (delay <= Duration::zero() || core::SleepFor(c, delay)) return nullptr;
    std::lock_guard g(state_->mu);
    state_->bucket.Cancel(r, Clock::now());
    return c->Error();
  }
}

void RateLimiter::PauseFor(Duration d) {
  std::lock_guard g(state_->mu);
  if (state_->closed) return;
  const Clock::time_point now = Clock::now();
  state_->bucket.SetRate(0, now);
  state_->bucket.SetBurst(0, now);
  const uint64_t id = ++state_->restoreSeq;
  std::weak_ptr<State> weak = state_;
  // Armed under the lock: the callback, which takes the lock, finds its
  // entry in place.
  state_->restores[id] = core::AfterFunc(d, [weak, id, limit = limit_, burst = burst_] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::lock_guard lg(s->mu);
    if (s->closed) return;
    s->restores.erase(id);
    const Clock::time_point t = Clock::now();
    s->bucket.SetRate(limit, t);
    s->bucket.SetBurst(burst, t);
  });
}

void RateLimiter::SetLimitFromHeaders(const Headers& headers) {
  // An empty value names no time: it counts as absent.
  if (const std::string retryAfter = headers.Get("Retry-After"); !retryAfter.empty()) {
    auto [d, err] = retryAfterSeconds(retryAfter);
    if (!err) PauseFor(d);
    return;
  }
  std::lock_guard g(state_->mu);
  const double rate = state_->bucket.Rate();
  // The floor keeps requests flowing until the monitor restores the limit;
  // a rate already at or below it (a pause) stays as it is.
  const double floor = limit_ / 100;
  double lowered = rate - backoff_;
  if (lowered < floor) lowered = std::min(rate, floor);
  state_->bucket.SetRate(lowered, Clock::now());
}

double RateLimiter::Rate() const {
  std::lock_guard g(state_->mu);
  return state_->bucket.Rate();
}

int RateLimiter::Bucket() const {
  std::lock_guard g(state_->mu);
  return state_->bucket.Burst();
}

// ---- retry-after ----

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A strict left-to-right reader of one date layout.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool lit(std::string_view text) {
    if (!s_.starts_with(text)) return false;
    s_.remove_prefix(text.size());
    return true;
  }
  // Exactly `digits` digits.
  bool num(int digits, int& out) {
    if (s_.size() < static_cast<std::size_t>(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(digits);
    return true;
  }
  // A day of the month padded with a space or written with two digits.
  bool paddedDay(int& out) {
    if (lit(" ")) return num(1, out);
    return num(2, out);
  }
  // One name of the table (any letter case); its index.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() && equalFoldAscii(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // hh:mm:ss
  bool clock(int& h, int& m, int& sec) { return num(2, h) && lit(":") && num(2, m) && lit(":") && num(2, sec); }
  // A zone abbreviation of three to five capital letters; HTTP dates are
  // always GMT, so any is read as GMT.
  bool zone() {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }
  bool end() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::optional<std::chrono::system_clock::time_point> makeTime(int year, int month, int day, int h, int m, int s) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(h) + minutes(m) + seconds(s));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::system_clock::time_point> parseIMFFixdate(std::string_view v) {
  DateReader r(v);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (r.name(kShortDays, wd) && r.lit(", ") && r.num(2, day) && r.lit(" ") && r.name(kMonths, mon) &&
      r.lit(" ") && r.num(4, year) && r.lit(" ") && r.clock(h, m, s) && r.lit(" GMT") && r.end()) {
    return makeTime(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; years 69–99 are 19xx, 00–68 20xx.
std::optional<std::chrono::system_clock::time_point> parseRFC850(std::string_view v) {
  DateReader r(v);
  int wd = 0, day = 0, mon = 0, yy = 0, h = 0, m = 0, s = 0;
  if (r.name(kLongDays, wd) && r.lit(", ") && r.num(2, day) && r.lit("-") && r.name(kMonths, mon) &&
      r.lit("-") && r.num(2, yy) && r.lit(" ") && r.clock(h, m, s) && r.lit(" ") && r.zone() && r.end()) {
    return makeTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::system_clock::time_point> parseAsctime(std::string_view v) {
  DateReader r(v);
  int wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  if (r.name(kShortDays, wd) && r.lit(" ") && r.name(kMonths, mon) && r.lit(" ") && r.paddedDay(day) &&
      r.lit(" ") && r.clock(h, m, s) && r.lit(" ") && r.num(4, year) && r.end()) {
    return makeTime(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<int64_t> parseDecimal(std::string_view v) {
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    if (v.empty() || v.front() == '-') return std::nullopt;
  }
  int64_t n = 0;
  const char* end = v.data() + v.size();
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

}  // namespace

core::Result<Duration> retryAfterSeconds(std::string_view value) {
  if (std::optional<int64_t> n = parseDecimal(value)) {
    return secondsToDuration(static_cast<double>(*n));
  }
  std::optional<std::chrono::system_clock::time_point> date = parseIMFFixdate(value);
  if (!date) date = parseRFC850(value);
  if (!date) date = parseAsctime(value);
  if (!date) return core::Errorf("invalid retry after value '%s'", value);
  const auto until = *date - std::chrono::system_clock::now();
  if (until > decltype(until)::zero()) return std::chrono::duration_cast<Duration>(until);
  return core::Errorf("http date '%s' in the past", value);
}

}  // namespace quenta::net
