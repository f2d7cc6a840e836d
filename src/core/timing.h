// The timing table: every duration the system names, with its production
// value. Production code reads these and never changes them; tests shrink
// them (ScaledTiming) so that back-offs, timeouts and polling run in
// milliseconds.
#pragma once

#include <array>
#include <chrono>

namespace quenta::core {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::hours;

struct Timing {
  // Task pool: an idle pool thread ends after this long without work.
  milliseconds taskIdleExit{seconds(30)};
  // Task pool: while the system refuses new threads, the keeper tries again this often.
  milliseconds taskStartRetry{100};

  // Transfer engine.
  milliseconds managerTick{seconds(4)};            // scheduling tick of a manager
  milliseconds partIdleTimeout{seconds(120)};      // a part without progress fails
  milliseconds progressInterval{500};              // one progress report per part
  milliseconds rateMinInterval{seconds(1)};        // transfer rate meter
  milliseconds jobReportDebounce{500};             // debounced job progress
  milliseconds retryBackoffUnit{seconds(1)};       // 2^retries units ...
  milliseconds retryBackoffCap{seconds(20)};       // ... capped here
  milliseconds cancelSettle{seconds(2)};           // a canceled job waits for its items at most ...
  milliseconds cancelPoll{100};                    // ... looking this often ...
  milliseconds cancelLinger{seconds(1)};           // ... and is torn down this long after its report
  milliseconds breakerWindow{seconds(10)};         // circuit breaker counting window
  milliseconds breakerBackoff{500};                // first circuit breaker wait
  milliseconds breakerBackoffMax{seconds(30)};     // ceiling of its doubling

  // HTTP exchanges and proxies.
  milliseconds tlsHandshakeTimeout{seconds(10)};   // connection and TLS handshake
  milliseconds responseHeaderTimeout{seconds(60)}; // request sent → first response byte
  milliseconds proxyHealthTimeout{seconds(10)};    // one proxy reachability request
  milliseconds pacDeadline{seconds(5)};            // one proxy script evaluation, all in
  milliseconds proxyLookupKeep{seconds(300)};      // a detected proxy is asked again after this

  // Service connection.
  milliseconds apiRetryUnit{seconds(1)};           // API retry back-off unit
  milliseconds apiRetryCap{seconds(120)};          // API retry back-off ceiling
  milliseconds tokenRenewPause{seconds(3)};        // after a credentials renewal
  milliseconds tokenRenewPoll{500};                // others wait for a renewal
  milliseconds tokenRefreshAhead{seconds(360)};    // renew a token this close to expiry
  milliseconds rateMonitor{seconds(60)};           // rate limiter restore tick
  milliseconds rateLimitPoll{20};                  // paused limiter polling

  // Uploads.
  milliseconds uploadCheck{seconds(10)};           // unverified files check
  milliseconds uploadRetry{seconds(2)};            // service entry creation retry
  milliseconds uploadDeadline{hours(4)};           // overall wait for assembly
  milliseconds uploadSettle{seconds(10)};          // no status polling this soon after the last part
  milliseconds uploadProgressInterval{seconds(1)}; // realtime progress of one file at most this often
  milliseconds checksumGrace{seconds(5)};          // service checksum wait beyond the size's share ...
  milliseconds checksumRounding{seconds(1)};       // ... rounded up to a whole number of these
  milliseconds partURLExpiryMargin{seconds(1)};    // renewed part addresses leave the cache this early

  // Downloads.
  milliseconds listingJitterMax{200};              // pause before a folder listing
  milliseconds journalKeep{hours(24 * 30)};        // an untouched resume journal is removed after this
  milliseconds journalFlushInterval{seconds(30)};  // written parts are flushed to disk at most this often

  // Realtime channel.
  milliseconds heartbeat{seconds(30)};
  milliseconds socketCloseGrace{seconds(1)};
  milliseconds socketReconnect{seconds(1)};
  milliseconds socketRetryUnit{seconds(1)};        // retry delays 2, 4, 8, 16 units ...
  milliseconds socketRetryMax{seconds(30)};        // ... then 30 s
  milliseconds socketHandshake{seconds(30)};       // connection and websocket upgrade
};

// Every field of the table, for code that treats them alike.
inline constexpr std::array<milliseconds Timing::*, 44> kTimingFields = {
    &Timing::tlsHandshakeTimeout,
    &Timing::responseHeaderTimeout,
    &Timing::proxyHealthTimeout,
    &Timing::pacDeadline,
    &Timing::proxyLookupKeep,
    &Timing::taskIdleExit,
    &Timing::taskStartRetry,
    &Timing::managerTick,
    &Timing::partIdleTimeout,
    &Timing::progressInterval,
    &Timing::rateMinInterval,
    &Timing::jobReportDebounce,
    &Timing::retryBackoffUnit,
    &Timing::retryBackoffCap,
    &Timing::cancelSettle,
    &Timing::cancelPoll,
    &Timing::cancelLinger,
    &Timing::breakerWindow,
    &Timing::breakerBackoff,
    &Timing::breakerBackoffMax,
    &Timing::apiRetryUnit,
    &Timing::apiRetryCap,
    &Timing::tokenRenewPause,
    &Timing::tokenRenewPoll,
    &Timing::tokenRefreshAhead,
    &Timing::rateMonitor,
    &Timing::rateLimitPoll,
    &Timing::uploadCheck,
    &Timing::uploadRetry,
    &Timing::uploadDeadline,
    &Timing::uploadSettle,
    &Timing::uploadProgressInterval,
    &Timing::checksumGrace,
    &Timing::checksumRounding,
    &Timing::partURLExpiryMargin,
    &Timing::listingJitterMax,
    &Timing::journalKeep,
    &Timing::journalFlushInterval,
    &Timing::heartbeat,
    &Timing::socketCloseGrace,
    &Timing::socketReconnect,
    &Timing::socketRetryUnit,
    &Timing::socketRetryMax,
    &Timing::socketHandshake};
static_assert(sizeof(Timing) == kTimingFields.size() * sizeof(milliseconds),
              "every field of Timing must be listed in kTimingFields");

// The table in force. Read freely; it changes only through the test hook.
const Timing& timing();

// The production table with every duration divided by divisor (at least 1 ms
// each). Test code only.
Timing ScaledTiming(int divisor);

// Replaces the table in force. Test code only, before the code under test
// starts: the table is not guarded against concurrent change.
void SetTimingForTest(const Timing& t);

}  // namespace quenta::core
