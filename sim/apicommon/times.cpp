// RFC 3339 times with nanoseconds, as every record of the API writes them.
#include "apicommon/times.h"

#include <ctime>

namespace sim::apicommon {

std::string Rfc3339(store::Time t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {  // floor toward the past for times before the epoch
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

bool IsSet(store::Time t) { return t.time_since_epoch().count() != 0; }

bool IsSet(const std::optional<store::Time>& t) { return t.has_value() && IsSet(*t); }

}  // namespace sim::apicommon
