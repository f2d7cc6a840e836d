// The libcurl client: one share handle per client (connections, DNS answers,
// TLS sessions) so kept-alive connections serve all its requests; one easy and
// one multi handle per exchange, driven on the caller's thread.
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "core/format.h"
#include "core/timing.h"
#include "net/address_secrets.h"
#include "net/curl_connection.h"

namespace quenta::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxIdleConnections = 64;
// libcurl's own receive buffer size, the least a client option shrinks to.
constexpr long kMinReceiveBuffer = 16 * 1024;

// "GET" → "Get", as errors name the operation.
std::string operationName(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text. Line ends are cut at the back only, where libcurl
// leaves them on header lines, so the blank line "\r\n" becomes empty.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The connection cache, DNS answers and TLS sessions of one client.
class Share {
 public:
  // A failed curl_share_init leaves sh_ null, which exchange reports as an error before it uses
  // the handle. The lock functions are set before any data is shared. libcurl keeps the address of
  // this object as their argument, so it must not be copied or moved.
  Share() : sh_(curl_share_init()) {
    if (sh_ == nullptr) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh_ != nullptr) curl_share_cleanup(sh_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return sh_; }

 private:
  // The kind of access is ignored, so readers exclude each other too. libcurl unlocks with the
  // same kind of data, which index maps to the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[index(data)].unlock();
  }
  // A value past the known kinds falls on the last mutex; the array has one more element than
  // CURL_LOCK_DATA_LAST, so the index stays in range.
  static std::size_t index(curl_lock_data data) {
    return std::min(static_cast<std::size_t>(data), static_cast<std::size_t>(CURL_LOCK_DATA_LAST));
  }

  CURLSH* sh_;
  // mu_[d] guards libcurl's shared data of kind d (connections, DNS, ...).
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mu_;
};

// The state of one exchange. Every callback runs on the caller's thread
// inside curl_multi_perform; only `canceled` is touched from elsewhere.
struct Exchange {
  const Request* req = nullptr;
  const HeadFunc* onHead = nullptr;
  const DataFunc* onData = nullptr;
  CURL* easy = nullptr;
  std::atomic<bool> canceled{false};

  // The response being received: status line and header fields.
  Response head;
  // Held apart from head.header until the head is delivered: a folded line may still extend the
  // last value, and the status line of a further response empties the list.
  std::vector<std::pair<std::string, std::string>> fields;
  bool headDelivered = false;  // head handed over; later header lines are trailers
  bool headEnded = false;      // the blank line that ends the latest header block arrived
  std::string body;            // Do: the whole body
  size_t maxBody = 0;          // Do: the largest body kept (0: no limit)
  core::Err callbackErr;       // from onHead/onData, returned as it is
  core::Err bodyErr;           // from reading the request body

  // The request body.
  const BytesReader* inMemory = nullptr;
  int64_t length = -1;  // Content-Length, -1 when unknown
  // For a body in memory this is also the read position, which onSeek moves back when the body is
  // sent again.
  int64_t sent = 0;     // bytes handed to libcurl in this round

  // The response-header limit counts from the end of the request (the last
  // body byte handed over, or the start of a round without body) to the
  // first response line. A round starts at the prereq callback.
  bool awaitingHead = false;
  bool sendingBody = false;
  Clock::time_point headWaitFrom;

  // The limit rests while the body is going out, so a slow upload does not use up the server's
  // time to answer.
  bool headerLimitPassed(Clock::time_point now, Clock::duration limit) const {
    return awaitingHead && !sendingBody && now - headWaitFrom >= limit;
  }

  void bodyFinished() {
    sendingBody = false;
    headWaitFrom = Clock::now();
  }

  // Hands the head over (once): Stream's onHead, or keeps it for Do.
  bool deliverHead() {
    // Set before onHead runs, so that a head refused by the callback is not handed over a second
    // time.
    headDelivered = true;
    for (auto& [name, value] : fields) head.header.Add(name, value);
    fields.clear();
    char* url = nullptr;
    // Read this late because redirects change the effective address; libcurl owns the string, so
    // it is copied.
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) head.url = url;
    if (onHead != nullptr && *onHead) {
      if (core::Err err = (*onHead)(head)) {
        callbackErr = std::move(err);
        return false;
      }
    }
    return true;
  }
};

// libcurl calls this once a connection is ready and before it sends the request, again for every
// redirect or authentication round. Connecting and the TLS handshake are therefore not counted in
// the header limit.
int onPrereq(void* p, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(p);
  x->awaitingHead = true;
  x->sendingBody = false;
  x->headWaitFrom = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl hands over one complete header line per call. Returning anything but the full length
// would make it fail the transfer, so lines that are ignored still return len.
size_t onHeader(char* ptr, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  x->awaitingHead = false;
  if (x->headDelivered) return len;  // trailers
  std::string_view line(ptr, len);
  if (line.starts_with("HTTP/")) {
    // A new response (informational, redirect, authentication round, final):
    // only the last one counts.
    x->fields.clear();
    x->head.header = Headers();
    x->headEnded = false;
    std::size_t sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the protocol is "HTTP/1.1" and the digits build 2, 20, 200. A line
    // without a space becomes the protocol as a whole, with its line end trimmed, and the status
    // stays 0.
    x->head.proto = std::string(trimSpace(line.substr(0, sp)));
    x->head.status = 0;
    if (sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        x->head.status = x->head.status * 10 + (c - '0');
      }
    }
    return len;
  }
  std::string_view text = trimSpace(line);
  if (text.empty()) {
    // The head is not delivered yet, because this block may belong to an informational answer or a
    // redirect. The first body byte, or the end of the transfer, shows that it was the final one.
    x->headEnded = true;
    return len;
  }
  // A line that starts with white space continues the field before it: "X-A: one" followed by "
  // two" gives the value "one two". The blank line was handled above, so line[0] exists.
  if ((line[0] == ' ' || line[0] == '\t') && !x->fields.empty()) {
    x->fields.back().second += ' ';
    x->fields.back().second += text;
    return len;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return len;
  x->fields.emplace_back(std::string(trimSpace(text.substr(0, colon))), std::string(trimSpace(text.substr(colon + 1))));
  return len;
}

// The first body byte triggers the head, which gives Stream its promised order of onHead before
// onData. On an error the cause is kept in callbackErr, which exchange returns in place of
// libcurl's general write error.
size_t onWrite(char* ptr, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  if (!x->headDelivered && !x->deliverHead()) return CURL_WRITEFUNC_ERROR;
  if (x->onData != nullptr && *x->onData) {
    if (core::Err err = (*x->onData)(std::string_view(ptr, len))) {
      x->callbackErr = std::move(err);
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    // Checked before the piece is added, so the kept body does not pass the limit: with maxBody 10
    // and 8 bytes kept, 2 more are accepted and 3 more end the transfer.
    if (x->maxBody > 0 && x->body.size() + len > x->maxBody) {
      x->callbackErr = core::Errorf("%w: more than %d bytes", ErrBodyTooLarge, x->maxBody);
      return CURL_WRITEFUNC_ERROR;
    }
    x->body.append(ptr, len);
  }
  return len;
}

// Returning 0 tells libcurl that the body has ended, and CURL_READFUNC_ABORT ends the transfer.
// Each path that finishes the body calls bodyFinished, because the wait for the response head is
// counted from there.
size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  if (x->canceled.load(std::memory_order_relaxed)) return CURL_READFUNC_ABORT;
  x->sendingBody = true;
  size_t cap = size * n;
  // Keeps the body within the announced length: with length 10 and 8 bytes sent, at most 2 more
  // are asked for, however large libcurl's buffer is.
  if (x->length >= 0) cap = std::min<size_t>(cap, static_cast<size_t>(x->length - x->sent));
  if (cap == 0) {
    x->bodyFinished();
    return 0;
  }
  size_t got = 0;
  if (x->inMemory != nullptr) {
    std::string_view bytes = x->inMemory->Bytes();
    // Reads by x->sent instead of BytesReader::Read, so the shared body object is not changed and
    // can serve other exchanges.
    got = std::min(cap, bytes.size() - static_cast<size_t>(x->sent));
    std::memcpy(buf, bytes.data() + x->sent, got);
  } else {
    // A read of zero bytes without an error is tried again, since passing 0 on would end the body
    // early.
    for (;;) {
      auto [count, err] = x->req->body->Read(std::span<char>(buf, cap));
      if (err != nullptr && core::Is(err, core::ErrEOF)) break;
      if (err != nullptr) {
        x->bodyErr = std::move(err);
        return CURL_READFUNC_ABORT;
      }
      if (count > 0) {
        got = count;
        break;
      }
    }
  }
  if (got == 0) {
    // The Content-Length has already gone out, so a stream that ends short of it cannot be
    // completed and the exchange fails. Without a known length the end of the stream is the normal
    // end of a chunked body.
    if (x->length >= 0) {
      x->bodyErr = core::Errorf("ContentLength=%d with Body length %d", x->length, x->sent);
      return CURL_READFUNC_ABORT;
    }
    x->bodyFinished();
    return 0;
  }
  x->sent += static_cast<int64_t>(got);
  // Noted with the last byte, since libcurl need not ask again once it has the announced number of
  // bytes.
  if (x->length >= 0 && x->sent == x->length) x->bodyFinished();
  return got;
}

// A redirect or an authentication round may send the body again: possible
// for bodies held in memory, and for a streamed body not yet started.
int onSeek(void* p, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(p);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (x->inMemory != nullptr && offset >= 0 && static_cast<size_t>(offset) <= x->inMemory->Bytes().size()) {
    x->sent = offset;
    return CURL_SEEKFUNC_OK;
  }
  // A stream cannot go back, so only a seek to the place where it already stands succeeds. The
  // refusal surfaces as CURLE_SEND_FAIL_REWIND, which ConnectionFailure puts into words.
  return offset == x->sent ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlClient final : public HTTPClient {
 public:
  CurlClient(FindProxyFunc findProxy, std::string caFile, HTTPClientOptions options)
      : findProxy_(std::move(findProxy)), caFile_(std::move(caFile)), options_(options) {}

  // Null callbacks make onWrite collect the body in Exchange::body, under the maxBodyBytes limit.
  core::Result<Response> Do(const Request& req) override { return exchange(req, nullptr, nullptr); }

  core::Result<Response> Stream(const Request& req, const HeadFunc& onHead, const DataFunc& onData) override {
    return exchange(req, &onHead, &onData);
  }

 private:
  core::Result<Response> exchange(const Request& req, const HeadFunc* onHead, const DataFunc* onData);
  core::Err configure(CURL* easy, const Request& req, const std::optional<Url>& proxy, curl_slist** headers,
                      Exchange& x, char* errorBuffer) const;

  // May be empty: exchange then connects directly.
  const FindProxyFunc findProxy_;
  const std::string caFile_;  // test builds: trusted instead of the system store when set
  const HTTPClientOptions options_;
  Share share_;
};

core::Err CurlClient::configure(CURL* easy, const Request& req, const std::optional<Url>& proxy,
                                curl_slist** headers, Exchange& x, char* errorBuffer) const {
  const std::string target = req.url.String();
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (options_.receiveBufferSize > 0) {
    // A small answer gets a small buffer: sixty-four reads of small files at
    // once would otherwise hold sixty-four large buffers.
    long size = options_.receiveBufferSize;
    if (req.expectedBodyBytes >= 0) {
      size = std::clamp<long>(static_cast<long>(req.expectedBodyBytes), std::min(kMinReceiveBuffer, size), size);
    }
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, size);
  }
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (core::Err err = ConfigureConnection(easy, proxy, caFile_)) return err;

  // The method and the body.
  const std::string& method = req.method;
  const bool hasBody = req.body != nullptr;
  if (hasBody) {
    x.inMemory = dynamic_cast<const BytesReader*>(req.body.get());
    x.length = req.contentLength;
    if (x.inMemory != nullptr && x.length < 0) x.length = static_cast<int64_t>(x.inMemory->Bytes().size());
    if (x.inMemory != nullptr && x.length > static_cast<int64_t>(x.inMemory->Bytes().size())) {
      return core::Errorf("ContentLength=%d with Body length %d", x.length, x.inMemory->Bytes().size());
    }
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &x);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &x);
  }
  if (method == "GET" && !hasBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (!hasBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.length));
    }
  } else if (hasBody || method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hasBody ? x.length : 0));
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header fields. libcurl's own defaults that the caller did not ask for
  // are removed ("Name:" with nothing after it).
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : req.header.Fields()) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos) {
      curl_slist_free_all(list);
      return core::Errorf("invalid header field %q", name);
    }
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.header.Has("Accept")) append("Accept:");
  if (!req.header.Has("Expect")) append("Expect:");
  if (method == "POST" && !req.header.Has("Content-Type")) append("Content-Type:");
  *headers = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return nullptr;
}

// Runs one transfer to its end on the calling thread: checks the request, finds the proxy,
// configures the handle, drives the loop, then picks the one error that explains the outcome. The
// locals are destroyed in reverse order, so the multi handle goes before the easy handle.
core::Result<Response> CurlClient::exchange(const Request& req, const HeadFunc* onHead, const DataFunc* onData) {
  std::optional<Url> proxy;
  auto fail = [&](const core::Err& cause) -> core::Err {
    std::string text = core::Sprintf("%s %q: %s", operationName(req.method), req.url.Redacted(), core::ErrText(cause));
    if (proxy) text = MaskPassword(std::move(text), *proxy);
    // A presigned address's signature never reaches a log or a message.
    return core::WrapErr(MaskAddressSecrets(text), cause);
  };

  if (req.ctx && req.ctx->Done()) return fail(req.ctx->Error());
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return fail(core::Errorf("unsupported protocol scheme %q", req.url.scheme));
  }
  if (req.url.host.empty()) return fail(core::NewErr("no Host in request URL"));
  if (findProxy_) {
    auto [found, err] = findProxy_(req.url);
    if (err) return fail(err);
    proxy = std::move(found);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi || share_.get() == nullptr) return fail(core::NewErr("libcurl could not be initialised"));
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxIdleConnections);

  Exchange x;
  x.req = &req;
  x.onHead = onHead;
  x.onData = onData;
  x.maxBody = options_.maxBodyBytes;
  x.easy = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* rawHeaders = nullptr;
  if (core::Err err = configure(easy.get(), req, proxy, &rawHeaders, x, errorBuffer)) return fail(err);
  std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders);

  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    return fail(core::NewErr("libcurl refused the transfer"));
  }
  CURLM* m = multi.get();
  // May run on another thread, where curl_multi_wakeup is the multi call that libcurl allows. The
  // flag is set before the wake-up, so the loop finds it when the poll returns.
  core::StopFunc stopWatch = core::AfterCancelInline(req.ctx, [&x, m] {
    x.canceled.store(true);
    curl_multi_wakeup(m);
  });

  const auto headerLimit = std::chrono::duration_cast<Clock::duration>(core::timing().responseHeaderTimeout);
  bool finished = false, headerTimeout = false;
  CURLcode rc = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        // Copied at once, because the message is not valid after the handle is removed.
        rc = msg->data.result;
      }
    }
    // Comes before the limit check, so a transfer that has just finished is not reported as timed
    // out.
    if (finished || x.canceled.load()) break;
    const auto now = Clock::now();
    if (x.headerLimitPassed(now, headerLimit)) {
      headerTimeout = true;
      break;
    }
    // The wait is at most a second, and shorter when the header limit is nearer: with 250 ms left
    // it is 250 ms. Rounding up and the lower bound of 1 keep a remainder of 0.4 ms from becoming
    // a poll of 0 that spins.
    long waitMs = 1000;
    if (x.awaitingHead && !x.sendingBody) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(x.headWaitFrom + headerLimit - now).count();
      waitMs = std::clamp<long>(static_cast<long>(left), 1, waitMs);
    }
    mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMs), nullptr);
    if (mc != CURLM_OK) break;
  }
  // The watch refers to x and m, both local to this call, so it is ended before they go away.
  stopWatch();
  curl_multi_remove_handle(m, easy.get());

  // The order matters, since one cause often brings a vaguer one with it: an error in a callback
  // or in the request body also makes rc a failure, so the specific errors are tested first.
  // Callback errors are returned without the request text around them.
  if (x.callbackErr) return x.callbackErr;
  // A cancellation that arrives after the transfer has succeeded is ignored, and the complete
  // response is returned.
  if (x.canceled.load() && !(finished && rc == CURLE_OK) && req.ctx) return fail(req.ctx->Error());
  if (x.bodyErr) return fail(x.bodyErr);
  // The loop was left with rc still CURLE_OK, so this case and the next must be caught before the
  // success path.
  if (headerTimeout) return fail(ErrResponseHeaderTimeout);
  if (mc != CURLM_OK) return fail(core::NewErr(curl_multi_strerror(mc)));
  if (rc != CURLE_OK) return fail(ConnectionFailure(easy.get(), rc, errorBuffer));
  // A connection closed inside the head leaves libcurl content with what
  // came: the answer is incomplete, not an empty success.
  if (!x.headEnded) {
    return fail(core::Errorf("the answer ended inside its header block: %w", core::ErrUnexpectedEOF));
  }
  // A response without a body, such as a 204 or the answer to HEAD, does not reach onWrite, so its
  // head is handed over here.
  if (!x.headDelivered && !x.deliverHead()) return x.callbackErr;
  Response out = std::move(x.head);
  out.body = std::move(x.body);
  return out;
}

}  // namespace

std::shared_ptr<HTTPClient> CreateHTTPClient(FindProxyFunc findProxyForURL) {
  return CreateHTTPClient(std::move(findProxyForURL), HTTPClientOptions{});
}

std::shared_ptr<HTTPClient> CreateHTTPClient(FindProxyFunc findProxyForURL, HTTPClientOptions options) {
  // Must come first: constructing the client already calls curl_share_init, which needs libcurl
  // initialised.
  InitCurl();
  return std::make_shared<CurlClient>(std::move(findProxyForURL), TrustedCAFile(), options);
}

}  // namespace quenta::net
